// Streaming real WAV files to the simulator over UDP on the loopback.

#include "audio_e2e.h"

using namespace audio_e2e;

namespace {

TEST(AudioUdp, StereoToneArrivesWholeAndInOrder)
{
  if (findProgram("sox").empty())
  {
    GTEST_SKIP() << "sox is not installed (apt-get install sox)";
  }
  std::string wav = makeSoxWav("udp-stereo.wav", 2, 16000, 0.6);
  ASSERT_FALSE(wav.empty()) << "sox could not make the file";
  expectWholeStream(DEVSIM_UDP, wav, "udp-stereo");
}

TEST(AudioUdp, MonoSpeechArrivesOnBothSides)
{
  if (findProgram("espeak-ng").empty())
  {
    GTEST_SKIP() << "espeak-ng is not installed (apt-get install espeak-ng)";
  }
  std::string wav = makeSpeechWav("udp-speech.wav", "stream");
  ASSERT_FALSE(wav.empty()) << "espeak-ng could not make the file";
  expectWholeStream(DEVSIM_UDP, wav, "udp-speech");
}

// A room of 1000 slots on UDP: a block of 350 frames and one of 150 per
// cycle, sent without waiting for answers.
TEST(AudioUdp, FixedRoomGivesBlocksOf350And150Frames)
{
  std::string wav = writeTempFile("udp-room.wav", makeRawWav(2, 8000, 1024 + 4000));
  std::string log = recordPath("udp-room.log");
  stream_run_t run = streamFile(DEVSIM_UDP, {"--audio-room-fixed", "1000", "--record-log", log}, wav);
  std::vector<log_block_t> blocks = readRecordLog(log);

  EXPECT_EQ(0, run.tool.status) << run.tool.out;
  // The address names the device: no broadcast default is filled in.
  EXPECT_EQ(std::string::npos, run.tool.out.find("255.255.255.255")) << run.tool.out;
  EXPECT_NE(std::string::npos, run.tool.out.find("audioMain()\nUDP\n")) << run.tool.out;
  EXPECT_EQ(0, devsimCount(run.sim_err, "violations")) << run.sim_err;
  EXPECT_EQ(0, simSeen(run.sim_err, "cmd 0x0024")) << run.sim_err;

  // 4000 bytes: 1400 + 600 per cycle, twice.
  unsigned expected_frames[] = {350, 150, 350, 150};
  unsigned expected_pos[]    = {2424, 3024, 4424, 5024};
  ASSERT_EQ(4u, blocks.size()) << readFileBytes(log);
  for (size_t i = 0; i < blocks.size(); i++)
  {
    EXPECT_EQ(0x25u, blocks[i].cmd) << "block " << i;
    EXPECT_EQ(expected_frames[i], blocks[i].frames) << "block " << i;
    EXPECT_EQ(expected_pos[i], blocks[i].position) << "block " << i;
  }
  EXPECT_EQ(3, devsimCount(run.sim_err, "cmd 0x0023")) << run.sim_err;
  EXPECT_EQ(1, devsimCount(run.sim_err, "cmd 0x0022")) << run.sim_err;
}

// The device's room is never exceeded, also when it is small and the
// simulator drains at the file's rate.
TEST(AudioUdp, SmallDrainingRoomIsNeverExceeded)
{
  std::string wav = writeTempFile("udp-small.wav", makeRawWav(1, 16000, 1024 + 16000));
  std::string record = recordPath("udp-small-rec.wav");
  stream_run_t run = streamFile(DEVSIM_UDP, {"--audio-room", "900", "--record", record}, wav);

  EXPECT_EQ(0, run.tool.status) << run.tool.out;
  EXPECT_EQ(0, devsimCount(run.sim_err, "violations")) << run.sim_err;
  EXPECT_GT(devsimCount(run.sim_err, "cmd 0x0023"), 10) << run.sim_err;
  expectSameFrames(expectedFrames(readFileBytes(wav)), recordedFrames(readFileBytes(record)));
}

}  // namespace

namespace {

// Without -p (and with -p udp...) the first request is a broadcast: that
// is only ever sent inside a network namespace of the test's own, where a
// simulator listens on port 5000 and the loopback carries the broadcast.
TEST(AudioUdp, BroadcastDefaultFindsTheDeviceInsideItsOwnNamespace)
{
  std::string unshare = findProgram("unshare");
  std::string ip = findProgram("ip");
  if (unshare.empty() || ip.empty() || procRun({unshare, "-n", "true"}, 5000).status != 0)
  {
    GTEST_SKIP() << "network namespaces are unavailable (needs root, unshare and ip): "
                    "the broadcast default is not tried on the host's network";
  }

  std::string wav = writeTempFile("bcast.wav", makeRawWav(2, 8000, 1024 + 2000));
  // clang-format off
  struct { const char *what; std::vector<std::string> port_args; std::string echo; } cases[] = {
    {"no -p", {}, "\naudioMain()\n-p 255.255.255.255\nUDP\n"},
    {"-p udp2", {"-p", "udp2"}, "-p udp2\n-f " + wav + "\n\naudioMain()\n-p 255.255.255.255\nUDP\n"},
  };
  // clang-format on

  for (size_t n = 0; n < sizeof(cases) / sizeof(cases[0]); n++)
  {
    SCOPED_TRACE(cases[n].what);
    std::string dir = tempDir();
    std::string sim_out = dir + "/bcast-sim" + std::to_string(n) + ".out";
    std::string sim_err = dir + "/bcast-sim" + std::to_string(n) + ".err";
    std::string tool_cmd = "'" + loaderPath() + "' -m audio";
    for (const std::string &a : cases[n].port_args)
    {
      tool_cmd += " '" + a + "'";
    }
    tool_cmd += " -f '" + wav + "' </dev/null";

    // clang-format off
    std::string script =
        "set -e\n"
        "'" + ip + "' link set lo up\n"
        "'" + ip + "' route add broadcast 255.255.255.255 dev lo table local\n"
        "'" + devsimPath() + "' --udp 0.0.0.0:5000 --audio-room-fixed 1000 --max-requests 1000 >'" + sim_out +
        "' 2>'" + sim_err + "' &\n"
        "sim=$!\n"
        "i=0; while [ ! -s '" + sim_out + "' ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done\n"
        "set +e\n" + tool_cmd + "\n"
        "status=$?\n"
        "kill $sim; wait $sim\n"
        "exit $status\n";
    // clang-format on
    proc_result_t r = procRun({unshare, "-n", "/bin/sh", "-c", script}, 20000);
    std::string summary = readFileBytes(sim_err);

    EXPECT_EQ(0, r.status) << r.out << r.err << summary;
    EXPECT_NE(std::string::npos, r.out.find(cases[n].echo)) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("File End\n")) << r.out;
    EXPECT_EQ(1, simSeen(summary, "cmd 0x0021")) << summary;
    EXPECT_EQ(2, simSeen(summary, "cmd 0x0025")) << summary;
    EXPECT_EQ(0, simSeen(summary, "violations")) << summary;
  }
}

}  // namespace
