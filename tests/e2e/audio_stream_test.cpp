// Streaming WAV files to the simulator over a pseudo-terminal and over UDP
// on the loopback.

#include <chrono>
#include <tuple>

#include <nlohmann/json.hpp>

#include "audio_e2e.h"
#include "diag_files.h"

using namespace audio_e2e;

namespace {

// A sound made by another program; "" from make when it could not be made.
typedef struct
{
  const char *name;
  const char *program;  // the program that makes it, skipped without it
  std::string (*make)(const std::string &file);
} sound_source_t;

std::string stereoTone(const std::string &file) { return makeSoxWav(file, 2, 16000, 0.6); }
std::string monoTone(const std::string &file) { return makeSoxWav(file, 1, 8000, 0.5); }
std::string monoSpeech(const std::string &file) { return makeSpeechWav(file, "stream"); }

const sound_source_t sound_sources[] = {
  {"stereo_tone", "sox", stereoTone},
  {"mono_tone", "sox", monoTone},
  {"mono_speech", "espeak-ng", monoSpeech},
};

void PrintTo(const sound_source_t &source, std::ostream *p_os)
{
  *p_os << source.name;
}

typedef std::tuple<devsim_link_t, sound_source_t> stream_case_t;

class AudioStream : public ::testing::TestWithParam<stream_case_t>
{
};

// Every frame arrives in order, a mono sample on both sides, and the sample
// rate is announced.
TEST_P(AudioStream, ArrivesWholeAndInOrder)
{
  devsim_link_t         link   = std::get<0>(GetParam());
  const sound_source_t &source = std::get<1>(GetParam());
  std::string           tag    = std::string(link == DEVSIM_PTY ? "serial-" : "udp-") + source.name;

  if (findProgram(source.program).empty())
  {
    GTEST_SKIP() << source.program << " is not installed (apt-get install " << source.program << ")";
  }
  std::string wav = source.make(tag + ".wav");
  ASSERT_FALSE(wav.empty()) << source.program << " could not make the file";
  expectWholeStream(link, wav, tag);
}

std::string sourceName(const ::testing::TestParamInfo<stream_case_t> &info)
{
  return std::get<1>(info.param).name;
}

// One instance per link, so that the runs picked by link (AudioSerial,
// AudioUdp) take its streams.
INSTANTIATE_TEST_SUITE_P(AudioSerial, AudioStream,
                         ::testing::Combine(::testing::Values(DEVSIM_PTY), ::testing::ValuesIn(sound_sources)),
                         sourceName);
INSTANTIATE_TEST_SUITE_P(AudioUdp, AudioStream,
                         ::testing::Combine(::testing::Values(DEVSIM_UDP), ::testing::ValuesIn(sound_sources)),
                         sourceName);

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

// A room of 1000 slots: on serial blocks of 250 frames, two per cycle, each
// acknowledged; on UDP a block of 350 frames and one of 150 per cycle, sent
// without waiting for answers. Positions advance by the bytes each block took.
typedef struct
{
  devsim_link_t         link;
  size_t                samples;  // bytes of samples in the file
  unsigned              block_cmd;
  std::vector<unsigned> frames;     // of each block
  std::vector<unsigned> positions;  // of each block
} fixed_room_case_t;

void PrintTo(const fixed_room_case_t &c, std::ostream *p_os)
{
  *p_os << (c.link == DEVSIM_PTY ? "serial" : "UDP");
}

class AudioFixedRoom : public ::testing::TestWithParam<fixed_room_case_t>
{
};

TEST_P(AudioFixedRoom, BlocksFitTheRoomAndTheLink)
{
  const fixed_room_case_t &c      = GetParam();
  std::string              tag    = c.link == DEVSIM_PTY ? "serial-room" : "udp-room";
  std::string              wav    = writeTempFile(tag + ".wav", makeRawWav(2, 8000, 1024 + c.samples));
  std::string              log    = recordPath(tag + ".log");
  stream_run_t             run    = streamFile(c.link, {"--audio-room-fixed", "1000", "--record-log", log}, wav);
  std::vector<log_block_t> blocks = readRecordLog(log);

  EXPECT_EQ(0, run.tool.status) << run.tool.out;
  EXPECT_EQ(0, devsimCount(run.sim_err, "violations")) << run.sim_err;
  ASSERT_EQ(c.positions.size(), blocks.size()) << readFileBytes(log);
  for (size_t i = 0; i < blocks.size(); i++)
  {
    EXPECT_EQ(c.block_cmd, blocks[i].cmd) << "block " << i;
    EXPECT_EQ(c.frames[i], blocks[i].frames) << "block " << i;
    EXPECT_EQ(c.positions[i], blocks[i].position) << "block " << i;
  }
  // Three cycles of room: on serial the third finds the end after its first block.
  EXPECT_EQ(3, devsimCount(run.sim_err, "cmd 0x0023")) << run.sim_err;
  EXPECT_EQ(1, devsimCount(run.sim_err, "cmd 0x0022")) << run.sim_err;
  if (c.link == DEVSIM_PTY)
  {
    // The progress line shows the share consumed and the room.
    EXPECT_NE(std::string::npos, run.tool.out.find("Play          : 36.64%, 1000   \r")) << run.tool.out;
    EXPECT_NE(std::string::npos, run.tool.out.find("Play          : 100.00%, 1000   \r")) << run.tool.out;
  }
  else
  {
    // The address names the device: no broadcast default is filled in.
    EXPECT_EQ(std::string::npos, run.tool.out.find("255.255.255.255")) << run.tool.out;
    EXPECT_NE(std::string::npos, run.tool.out.find("audioMain()\nUDP\n")) << run.tool.out;
    EXPECT_EQ(0, simSeen(run.sim_err, "cmd 0x0024")) << run.sim_err;
  }
}

// 4500 bytes on serial: four blocks of 1000 and a last one of 500 padded to
// 250 frames; 4000 on UDP: 1400 + 600 per cycle, twice.
// clang-format off
INSTANTIATE_TEST_SUITE_P(AudioSerial, AudioFixedRoom,
                         ::testing::Values(fixed_room_case_t{DEVSIM_PTY, 4500, 0x24, {250, 250, 250, 250, 250},
                                                             {2024, 3024, 4024, 5024, 5524}}));
INSTANTIATE_TEST_SUITE_P(AudioUdp, AudioFixedRoom,
                         ::testing::Values(fixed_room_case_t{DEVSIM_UDP, 4000, 0x25, {350, 150, 350, 150},
                                                             {2424, 3024, 4424, 5024}}));
// clang-format on

// A 48 kHz stereo stream against a board that frees room as it plays, and
// one that frees half its buffer at a time as a sound DMA does: no underrun,
// no more than two room requests a block, and no block much smaller than the
// link allows while the file has more, but for the remainder that ends a
// cycle of larger ones and the file's last. The board's buffer holds 170 ms,
// so that a busy test machine's scheduling does not run it dry; bench/run
// measures the default 43 ms one.
typedef struct
{
  devsim_link_t link;
  const char   *drain_steps;
  int16_t       channels;
  int32_t       rate;
} paced_case_t;

void PrintTo(const paced_case_t &c, std::ostream *p_os)
{
  *p_os << (c.link == DEVSIM_PTY ? "serial" : "UDP") << " drain-steps " << c.drain_steps << " " << c.channels
        << "ch " << c.rate;
}

class AudioPaced : public ::testing::TestWithParam<paced_case_t>
{
};

TEST_P(AudioPaced, FewLargeBlocksAndNoUnderrun)
{
  const paced_case_t      &c        = GetParam();
  std::string              link     = c.link == DEVSIM_PTY ? "serial" : "udp";
  std::string              tag      = link + "-paced-" + c.drain_steps + "-" + std::to_string(c.channels);
  size_t                   size     = 1024 + (size_t)c.rate * 2 * c.channels * 3 / 2;  // 1.5 s
  std::string              wav      = writeTempFile(tag + ".wav", makeRawWav(c.channels, c.rate, size));
  std::string              log      = recordPath(tag + ".log");
  std::string              record   = recordPath(tag + "-rec.wav");
  unsigned                 largest  = c.link == DEVSIM_PTY ? 250 : 350;  // frames of a full block
  std::vector<std::string> sim_args = {"--audio-room", "16384", "--drain-steps", c.drain_steps,
                                       "--record-log", log, "--record", record};
  stream_run_t             run      = streamFile(c.link, sim_args, wav);

  EXPECT_EQ(0, run.tool.status) << run.tool.out << run.tool.err;
  EXPECT_EQ(0, devsimCount(run.sim_err, "underruns")) << run.sim_err;
  EXPECT_EQ(0, devsimCount(run.sim_err, "violations")) << run.sim_err;

  // The log in order: a room line (0x0023 room) opens a cycle, its blocks follow.
  std::istringstream                 lines(readFileBytes(log));
  std::string                        line;
  std::vector<std::vector<unsigned>> cycles;  // frames of each block, cycle by cycle
  std::vector<std::vector<unsigned>> ends;    // position words, likewise
  unsigned                           cmd, a, b, blocks = 0;
  while (std::getline(lines, line))
  {
    int n = sscanf(line.c_str(), "%x %u %u", &cmd, &a, &b);
    if (n == 2 && cmd == 0x23)
    {
      cycles.emplace_back();
      ends.emplace_back();
    }
    else if (n == 3 && cmd != 0x21 && !cycles.empty())
    {
      cycles.back().push_back(b);
      ends.back().push_back(a);
      blocks++;
    }
  }
  ASSERT_GT(blocks, 0u) << readFileBytes(log);
  EXPECT_LE(cycles.size(), 2 * blocks) << "room requests per block";
  unsigned    small = 0;
  std::string first;
  for (size_t i = 0; i < cycles.size(); i++)
  {
    for (size_t k = 0; k < cycles[i].size(); k++)
    {
      bool is_remainder = k > 0 && k + 1 == cycles[i].size();
      if (cycles[i][k] < largest / 4 && !is_remainder && ends[i][k] < size && small++ == 0)
      {
        first = "cycle " + std::to_string(i) + " block " + std::to_string(k) + ": " +
                std::to_string(cycles[i][k]) + " frames";
      }
    }
  }
  EXPECT_EQ(0u, small) << "of " << blocks << " blocks; the first: " << first;
  expectSameFrames(expectedFrames(readFileBytes(wav)), recordedFrames(readFileBytes(record)));
}

// clang-format off
// A mono file plays two slots a frame all the same, at its own rate.
INSTANTIATE_TEST_SUITE_P(AudioSerial, AudioPaced,
                         ::testing::Values(paced_case_t{DEVSIM_PTY, "0", 2, 48000}, paced_case_t{DEVSIM_PTY, "2", 2, 48000}));
INSTANTIATE_TEST_SUITE_P(AudioUdp, AudioPaced,
                         ::testing::Values(paced_case_t{DEVSIM_UDP, "0", 2, 48000}, paced_case_t{DEVSIM_UDP, "2", 2, 48000},
                                           paced_case_t{DEVSIM_UDP, "2", 1, 22050}));
// clang-format on

// The room of the last progress line of a transcript ("Play : N%, ROOM").
long lastShownRoom(const std::string &out)
{
  size_t at    = out.rfind("Play          : ");
  size_t comma = at == std::string::npos ? at : out.find(", ", at);
  return comma == std::string::npos ? -1 : strtol(out.c_str() + comma + 2, nullptr, 10);
}

class AudioRoomFalls : public ::testing::TestWithParam<devsim_link_t>
{
};

// A board that reports one large room, then a steady smaller one (its FIFO
// holds 1400 slots from its second room answer on, below the pacing target
// the large room set): a room below the target is used within a block's
// play time, so the stream reaches the file's end whole, with about one
// room request a block, and the progress line shows the room last
// reported, not the large one. (It used to wait for the target forever.)
TEST_P(AudioRoomFalls, StreamStillMoves)
{
  std::string  tag    = GetParam() == DEVSIM_PTY ? "serial-fall" : "udp-fall";
  std::string  wav    = writeTempFile(tag + ".wav", makeRawWav(2, 16000, 1024 + 16000 * 4));
  std::string  log    = recordPath(tag + ".log");
  std::string  record = recordPath(tag + "-rec.wav");
  stream_run_t run    = streamFile(GetParam(),
                                   {"--audio-room", "16384", "--audio-room-fall", "2:1400", "--record-log", log,
                                    "--record", record},
                                   wav);

  EXPECT_EQ(0, run.tool.status) << run.tool.out << run.tool.err;
  EXPECT_EQ(0, devsimCount(run.sim_err, "violations")) << run.sim_err;
  expectSameFrames(expectedFrames(readFileBytes(wav)), recordedFrames(readFileBytes(record)));
  long readies = devsimCount(run.sim_err, "cmd 0x0023");
  long blocks  = devsimCount(run.sim_err, "blocks");
  EXPECT_LE(readies, 3 * blocks) << run.sim_err;
  long shown = lastShownRoom(run.tool.out);
  EXPECT_GT(shown, 0) << run.tool.out;
  EXPECT_LE(shown, 1400) << "the progress line shows a stale room";
}

INSTANTIATE_TEST_SUITE_P(Link, AudioRoomFalls, ::testing::Values(DEVSIM_PTY, DEVSIM_UDP),
                         [](const ::testing::TestParamInfo<devsim_link_t> &info) {
                           return info.param == DEVSIM_PTY ? "Serial" : "Udp";
                         });

// A board that reports no room a block can use (0, one slot, or a count
// the tool reads as none), from the start or once some blocks have gone:
// after 5 s the stream ends with a line saying so, status 1; the end
// request is sent as for any other stop, the closing lines follow, and the
// report marks the stream failed. (It used to ask forever, saying nothing.)
struct no_room_case_t
{
  const char              *name;
  devsim_link_t            link;
  std::vector<std::string> sim_args;
  std::string              last_room;  // as the line gives it
  bool                     has_blocks;
};

void PrintTo(const no_room_case_t &c, std::ostream *p_os)
{
  *p_os << c.name;
}

class AudioNoRoom : public ::testing::TestWithParam<no_room_case_t>
{
};

TEST_P(AudioNoRoom, EndsTheStreamAfterFiveSeconds)
{
  const no_room_case_t &c      = GetParam();
  std::string           wav    = writeTempFile(std::string("no-room-") + c.name + ".wav", makeRawWav(2, 16000, 1024 + 64000));
  std::string           report = recordPath(std::string("no-room-") + c.name + ".json");
  devsim_t              sim;

  ASSERT_TRUE(devsimStart(&sim, c.link, c.sim_args));
  std::vector<std::string> argv = toolArgs(c.link, sim.endpoint, wav);
  argv.insert(argv.end(), {"--report", report});
  proc_opts_t opts;
  opts.stdin_null       = true;
  auto          t0      = std::chrono::steady_clock::now();
  proc_result_t r       = procRun(argv, 20000, opts);
  auto          ms      = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  std::string   sim_err = devsimStop(&sim);

  ASSERT_FALSE(r.timed_out) << r.out;
  EXPECT_EQ(1, r.status) << r.out << r.err;
  EXPECT_GE(ms.count(), 5000);
  EXPECT_NE(std::string::npos,
            r.err.find("the board reported no room for a block for 5 s (its last room: " + c.last_room +
                       "): the stream is stopped\n"))
    << r.err;
  EXPECT_EQ(1, devsimCount(sim_err, "cmd 0x0022")) << "the end request, once: " << sim_err;
  EXPECT_EQ(c.has_blocks, devsimCount(sim_err, "blocks") > 0) << sim_err;
  EXPECT_NE(std::string::npos, r.out.find("free()\n\n\nexit\n")) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("File End")) << r.out;
  nlohmann::json doc;
  std::string    why;
  ASSERT_TRUE(diagReadReport(report, &doc, &why)) << why;
  EXPECT_EQ(doc["steps"][1]["name"], "stream") << doc;
  EXPECT_EQ(doc["steps"][1]["outcome"], "fail") << doc;
  EXPECT_EQ(doc["steps"][2]["outcome"], "ok") << doc;
  EXPECT_EQ(doc["status"], 1);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Rooms, AudioNoRoom,
  ::testing::Values(no_room_case_t{"ZeroUdp", DEVSIM_UDP, {"--audio-room-fixed", "0"}, "0", false},
                    no_room_case_t{"ReadAsNoneUdp", DEVSIM_UDP, {"--audio-room-fixed", "4294967295"},
                                   "4294967295, which counts no sample slots", false},
                    no_room_case_t{"OneSlotSerial", DEVSIM_PTY, {"--audio-room-fixed", "1"},
                                   "1 sample slot, less than a frame", false},
                    no_room_case_t{"FallsToNoneSerial", DEVSIM_PTY, {"--audio-room-fall", "3:0"}, "0", true},
                    no_room_case_t{"FallsToNoneUdp", DEVSIM_UDP, {"--audio-room-fall", "3:0"}, "0", true}),
  [](const ::testing::TestParamInfo<no_room_case_t> &info) { return info.param.name; });
// clang-format on

TEST(AudioSerial, RefusedBlocksAreReportedAndStreamingGoesOn)
{
  std::string  wav = writeTempFile("serial-refused.wav", makeRawWav(2, 8000, 1024 + 4000));
  std::string  log = recordPath("serial-refused.log");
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
  std::string  wav = writeTempFile("serial-lost.wav", makeRawWav(1, 8000, 1024 + 1500));
  stream_run_t run = streamFile(DEVSIM_PTY, {"--audio-room-fixed", "1000", "--drop-answer", "2:0x24"}, wav);

  EXPECT_EQ(1, run.tool.status) << run.tool.out;
  EXPECT_EQ(1u, countOf(run.tool.out, "audioCmdWrite() Fail\n")) << run.tool.out;
  EXPECT_EQ(3, devsimCount(run.sim_err, "cmd 0x0024")) << run.sim_err;
  EXPECT_NE(std::string::npos, run.tool.out.find("File End\n")) << run.tool.out;
}

// A file whose samples end in the middle of a frame: the last block carries
// the remaining bytes and then silence, on either transport. Also one of the
// runs repeated in the sanitizer build.
TEST(AudioSanitized, OddTailIsPaddedWithSilenceOnBothTransports)
{
  std::string wav       = writeTempFile("odd-tail.wav", makeRawWav(2, 8000, 1024 + 3001));
  std::string file      = readFileBytes(wav);
  file[file.size() - 1] = (char)0x7F;  // a lone byte the padding must keep
  wav                   = writeTempFile("odd-tail.wav", file);

  for (devsim_link_t link : {DEVSIM_PTY, DEVSIM_UDP})
  {
    SCOPED_TRACE(link == DEVSIM_PTY ? "serial" : "UDP");
    std::string  record = recordPath(std::string("odd-tail-") + (link == DEVSIM_PTY ? "pty" : "udp") + ".wav");
    stream_run_t run    = streamFile(link, {"--audio-room-fixed", "1000", "--record", record}, wav);

    EXPECT_EQ(0, run.tool.status) << run.tool.out << run.tool.err;
    EXPECT_EQ(0, devsimCount(run.sim_err, "violations")) << run.sim_err;
    std::vector<frame_t> expected = expectedFrames(file);
    std::vector<frame_t> got      = recordedFrames(readFileBytes(record));
    EXPECT_EQ(0x7F, expected.back().l);
    expectSameFrames(expected, got);
  }
}

// The device's room is never exceeded, also when it is small and the
// simulator drains at the file's rate.
TEST(AudioUdp, SmallDrainingRoomIsNeverExceeded)
{
  std::string  wav    = writeTempFile("udp-small.wav", makeRawWav(1, 16000, 1024 + 16000));
  std::string  record = recordPath("udp-small-rec.wav");
  stream_run_t run    = streamFile(DEVSIM_UDP, {"--audio-room", "900", "--record", record}, wav);

  EXPECT_EQ(0, run.tool.status) << run.tool.out;
  EXPECT_EQ(0, devsimCount(run.sim_err, "violations")) << run.sim_err;
  EXPECT_GT(devsimCount(run.sim_err, "cmd 0x0023"), 10) << run.sim_err;
  expectSameFrames(expectedFrames(readFileBytes(wav)), recordedFrames(readFileBytes(record)));
}

// Without -p (and with -p udp...) the first request is a broadcast: that
// is only ever sent inside a network namespace of the test's own, where a
// simulator listens on port 5000 and the loopback carries the broadcast.
TEST(AudioUdp, BroadcastDefaultFindsTheDeviceInsideItsOwnNamespace)
{
  std::string unshare = findProgram("unshare");
  std::string ip      = findProgram("ip");
  if (unshare.empty() || ip.empty() || procRun({unshare, "-n", "true"}, 5000).status != 0)
  {
    GTEST_SKIP() << "network namespaces are unavailable (needs root, unshare and ip): "
                    "the broadcast default is not tried on the host's network";
  }

  std::string wav = writeTempFile("bcast.wav", makeRawWav(2, 8000, 1024 + 2000));
  struct
  {
    const char              *what;
    std::vector<std::string> port_args;
    std::string              echo;
  } cases[] = {
    {"no -p", {}, "\naudioMain()\n-p 255.255.255.255\nUDP\n"},
    {"-p udp2", {"-p", "udp2"}, "-p udp2\n-f " + wav + "\n\naudioMain()\n-p 255.255.255.255\nUDP\n"},
  };

  for (size_t n = 0; n < sizeof(cases) / sizeof(cases[0]); n++)
  {
    SCOPED_TRACE(cases[n].what);
    std::string dir      = tempDir();
    std::string sim_out  = dir + "/bcast-sim" + std::to_string(n) + ".out";
    std::string sim_err  = dir + "/bcast-sim" + std::to_string(n) + ".err";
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
    proc_result_t r       = procRun({unshare, "-n", "/bin/sh", "-c", script}, 20000);
    std::string   summary = readFileBytes(sim_err);

    EXPECT_EQ(0, r.status) << r.out << r.err << summary;
    EXPECT_NE(std::string::npos, r.out.find(cases[n].echo)) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("File End\n")) << r.out;
    EXPECT_EQ(1, simSeen(summary, "cmd 0x0021")) << summary;
    EXPECT_EQ(2, simSeen(summary, "cmd 0x0025")) << summary;
    EXPECT_EQ(0, simSeen(summary, "violations")) << summary;
  }
}

}  // namespace
