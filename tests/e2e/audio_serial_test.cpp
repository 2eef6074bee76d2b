// Streaming real WAV files to the simulator over a pseudo-terminal.

#include "audio_e2e.h"

using namespace audio_e2e;

namespace {

TEST(AudioSerial, StereoToneArrivesWholeAndInOrder)
{
  if (findProgram("sox").empty())
  {
    GTEST_SKIP() << "sox is not installed (apt-get install sox)";
  }
  std::string wav = makeSoxWav("serial-stereo.wav", 2, 16000, 0.6);
  ASSERT_FALSE(wav.empty()) << "sox could not make the file";
  expectWholeStream(DEVSIM_PTY, wav, "serial-stereo");
}

TEST(AudioSerial, MonoSpeechArrivesOnBothSides)
{
  if (findProgram("espeak-ng").empty())
  {
    GTEST_SKIP() << "espeak-ng is not installed (apt-get install espeak-ng)";
  }
  std::string wav = makeSpeechWav("serial-speech.wav", "stream");
  ASSERT_FALSE(wav.empty()) << "espeak-ng could not make the file";
  expectWholeStream(DEVSIM_PTY, wav, "serial-speech");
}

TEST(AudioSerial, MonoToneArrivesOnBothSides)
{
  if (findProgram("sox").empty())
  {
    GTEST_SKIP() << "sox is not installed (apt-get install sox)";
  }
  std::string wav = makeSoxWav("serial-mono.wav", 1, 8000, 0.5);
  ASSERT_FALSE(wav.empty()) << "sox could not make the file";
  expectWholeStream(DEVSIM_PTY, wav, "serial-mono");
}

// A line that really runs at 115200 baud: a full block of 1004 bytes takes
// 89 ms on the wire before the device can answer it, and each block's wait
// allows for that.
TEST(AudioSerial, PacedLineAt115200StreamsWhole)
{
  std::string wav = writeTempFile("serial-paced.wav", makeRawWav(2, 8000, 1024 + 12000));
  expectWholeStream(DEVSIM_PTY, wav, "serial-paced", {"--pace-baud", "115200"});
}

// At 9600 baud the announcement alone takes 171 ms on the wire with its
// answer: the begin, ready and end waits allow for the line as a block's
// does, on top of the device's 100 ms.
TEST(AudioSerial, PacedLineAt9600StreamsWhole)
{
  std::string wav = writeTempFile("serial-9600.wav", makeRawWav(2, 8000, 1024 + 1000));
  expectWholeStream(DEVSIM_PTY, wav, "serial-9600", {"--pace-baud", "9600"}, 9600);
}

// A room of 1000 slots on serial: blocks of 250 frames, two per cycle, each
// acknowledged, positions advancing by the bytes each block took.
TEST(AudioSerial, FixedRoomGivesTwoAcknowledgedBlocksOf250Frames)
{
  std::string wav = writeTempFile("serial-room.wav", makeRawWav(2, 8000, 1024 + 4500));
  std::string log = recordPath("serial-room.log");
  stream_run_t run = streamFile(DEVSIM_PTY, {"--audio-room-fixed", "1000", "--record-log", log}, wav);
  std::vector<log_block_t> blocks = readRecordLog(log);

  EXPECT_EQ(0, run.tool.status) << run.tool.out;
  EXPECT_EQ(0, devsimCount(run.sim_err, "violations")) << run.sim_err;
  // 4500 bytes: four blocks of 1000 and a last one of 500 padded to 250 frames.
  ASSERT_EQ(5u, blocks.size()) << readFileBytes(log);
  unsigned expected_pos[] = {2024, 3024, 4024, 5024, 5524};
  for (size_t i = 0; i < blocks.size(); i++)
  {
    EXPECT_EQ(0x24u, blocks[i].cmd) << "block " << i;
    EXPECT_EQ(250u, blocks[i].frames) << "block " << i;
    EXPECT_EQ(expected_pos[i], blocks[i].position) << "block " << i;
  }
  // Three cycles of room: the third finds the end after its first block.
  EXPECT_EQ(3, devsimCount(run.sim_err, "cmd 0x0023")) << run.sim_err;
  EXPECT_EQ(1, devsimCount(run.sim_err, "cmd 0x0022")) << run.sim_err;
  // The progress line shows the share consumed and the room.
  EXPECT_NE(std::string::npos, run.tool.out.find("Play          : 36.64%, 1000   \r")) << run.tool.out;
  EXPECT_NE(std::string::npos, run.tool.out.find("Play          : 100.00%, 1000   \r")) << run.tool.out;
}

TEST(AudioSerial, RefusedBlocksAreReportedAndStreamingGoesOn)
{
  std::string wav = writeTempFile("serial-refused.wav", makeRawWav(2, 8000, 1024 + 4000));
  std::string log = recordPath("serial-refused.log");
  stream_run_t run = streamFile(DEVSIM_PTY,
                                {"--audio-room-fixed", "1000", "--fail", "0x24:0x0002:2", "--record-log", log}, wav);

  EXPECT_EQ(1, run.tool.status) << run.tool.out;
  EXPECT_EQ(2u, countOf(run.tool.out, "audioCmdWrite() Fail\n")) << run.tool.out;
  // The first refusal's code is explained once, not for every block.
  EXPECT_EQ(1u, countOf(run.tool.err, "0x0002 ERR_FULL: ")) << run.tool.err;
  EXPECT_NE(std::string::npos, run.tool.out.find("File End\n")) << run.tool.out;
  EXPECT_NE(std::string::npos, run.tool.out.find("free()\n")) << run.tool.out;
  // Four blocks sent, none repeated; the two refused ones were not played.
  EXPECT_EQ(4, devsimCount(run.sim_err, "cmd 0x0024")) << run.sim_err;
  EXPECT_EQ(1, devsimCount(run.sim_err, "cmd 0x0022")) << run.sim_err;
  std::vector<log_block_t> blocks = readRecordLog(log);
  ASSERT_EQ(2u, blocks.size()) << readFileBytes(log);
  EXPECT_EQ(4024u, blocks[0].position);
  EXPECT_EQ(5024u, blocks[1].position);
}

TEST(AudioSerial, UnansweredBlocksAreReported)
{
  std::string wav = writeTempFile("serial-lost.wav", makeRawWav(1, 8000, 1024 + 1500));
  stream_run_t run = streamFile(DEVSIM_PTY, {"--audio-room-fixed", "1000", "--drop-answer", "2:0x24"}, wav);

  EXPECT_EQ(1, run.tool.status) << run.tool.out;
  EXPECT_EQ(1u, countOf(run.tool.out, "audioCmdWrite() Fail\n")) << run.tool.out;
  EXPECT_EQ(3, devsimCount(run.sim_err, "cmd 0x0024")) << run.sim_err;
  EXPECT_NE(std::string::npos, run.tool.out.find("File End\n")) << run.tool.out;
}

}  // namespace

namespace {

// A file whose samples end in the middle of a frame: the last block carries
// the remaining bytes and then silence, on either transport. Also one of the
// runs repeated in the sanitizer build.
TEST(AudioSanitized, OddTailIsPaddedWithSilenceOnBothTransports)
{
  std::string wav = writeTempFile("odd-tail.wav", makeRawWav(2, 8000, 1024 + 3001));
  std::string file = readFileBytes(wav);
  file[file.size() - 1] = (char)0x7F;  // a lone byte the padding must keep
  wav = writeTempFile("odd-tail.wav", file);

  for (devsim_link_t link : {DEVSIM_PTY, DEVSIM_UDP})
  {
    SCOPED_TRACE(link == DEVSIM_PTY ? "serial" : "UDP");
    std::string record = recordPath(std::string("odd-tail-") + (link == DEVSIM_PTY ? "pty" : "udp") + ".wav");
    stream_run_t run = streamFile(link, {"--audio-room-fixed", "1000", "--record", record}, wav);

    EXPECT_EQ(0, run.tool.status) << run.tool.out << run.tool.err;
    EXPECT_EQ(0, devsimCount(run.sim_err, "violations")) << run.sim_err;
    std::vector<frame_t> expected = expectedFrames(file);
    std::vector<frame_t> got = recordedFrames(readFileBytes(record));
    EXPECT_EQ(0x7F, expected.back().l);
    expectSameFrames(expected, got);
  }
}

}  // namespace
