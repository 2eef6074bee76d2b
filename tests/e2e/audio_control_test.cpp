// Stopping the stream (key, interrupt) and the failures of a stream, each
// with its lines and exit status.

#include "audio_e2e.h"
#include "pty_pair.h"

#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

using namespace audio_e2e;

namespace {

// The tool with a pseudo-terminal as its console, against a running simulator.
struct console_run_t
{
  devsim_t sim;
  proc_t   tool;
  int      master = -1;  // kept past the tool's end to read the settings back
};

// On failure nothing is left running: a simulator whose tool did not start is stopped here. On
// success the caller waits for the tool, stops the simulator and closes master.
bool startWithConsole(console_run_t *p_run, devsim_link_t link, const std::vector<std::string> &sim_args,
                      const std::string &wav)
{
  proc_opts_t opts;

  // The key is only heard on a terminal; the piped-input test below checks the opposite case.
  opts.stdin_pty = true;
  if (!devsimStart(&p_run->sim, link, sim_args))
  {
    return false;
  }
  if (!procStart(&p_run->tool, toolArgs(link, p_run->sim.endpoint, wav), opts))
  {
    devsimStop(&p_run->sim);
    return false;
  }
  p_run->master = dup(p_run->tool.in_fd);
  return true;
}

TEST(AudioControl, KeyPressStopsTheStreamAndRestoresTheTerminal)
{
  // Four seconds of audio, drained in real time: the key comes mid-stream,
  // most likely while the tool waits for the board to free room.
  // clang-format off
  struct { const char *what; devsim_link_t link; std::vector<std::string> sim_args; } cases[] = {
    {"serial", DEVSIM_PTY, {}},
    {"UDP, room freed half the buffer at a time", DEVSIM_UDP, {"--drain-steps", "2"}},
  };
  // clang-format on
  std::string wav = writeTempFile("key-stop.wav", makeRawWav(1, 8000, 1024 + 64000));

  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.what);
    struct termios before, after;
    // Taken before this run's console exists, so the comparison at the end relies on a new
    // terminal starting with the same settings.
    ASSERT_TRUE(ttyFreshSettings(&before));

    std::string              record = recordPath("key-stop-rec.wav");
    std::vector<std::string> args   = {"--record", record};
    args.insert(args.end(), c.sim_args.begin(), c.sim_args.end());
    console_run_t run;
    ASSERT_TRUE(startWithConsole(&run, c.link, args, wav));

    // The key must not come before the first block has been played, or the recording could be
    // empty and the checks on it would fail.
    ASSERT_TRUE(procWaitFor(&run.tool, "Play", 10000)) << run.tool.out;
    ASSERT_EQ(1, write(run.tool.in_fd, "q", 1));
    proc_result_t r       = procWait(&run.tool, 10000);
    std::string   sim_err = devsimStop(&run.sim);

    // The tool has ended by now, so these are the settings it left behind, read through the
    // duplicate kept in master.
    ASSERT_EQ(0, tcgetattr(run.master, &after));
    close(run.master);
    EXPECT_TRUE(ttySameSettings(before, after)) << "the terminal's settings changed";

    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    // 64000 bytes of 16-bit mono are 32000 frames, or 4 s at 8000 Hz. A run below 3 s therefore
    // cannot have played to the end.
    EXPECT_LT(r.elapsed_ms, 3000u) << "the key should stop the stream well before its end";
    // A key takes the orderly way out: the buffer is freed, the status is 0 and the board gets one
    // END (0x0022). Only the "File End" line of a natural end is missing.
    EXPECT_NE(std::string::npos, r.out.find("free()\n\n\nexit\n")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("File End")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("Fail")) << r.out;
    EXPECT_EQ(1, devsimCount(sim_err, "cmd 0x0021")) << sim_err;
    EXPECT_EQ(1, devsimCount(sim_err, "cmd 0x0022")) << sim_err;

    // What was played is the start of the file, nothing more.
    std::vector<frame_t> expected = expectedFrames(readFileBytes(wav));
    std::vector<frame_t> got      = recordedFrames(readFileBytes(record));
    ASSERT_GT(got.size(), 0u);
    // Strictly fewer frames, as an equal count would mean that the key changed nothing. The bound
    // also keeps the index into expected within range in the loop below.
    ASSERT_LT(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); i++)
    {
      ASSERT_TRUE(expected[i] == got[i]) << "frame " << i;
    }
  }
}

// Bytes on a piped standard input (a script, a "while read" loop) are no
// key: the stream plays to its end and the bytes stay for the next reader.
TEST(AudioControl, PipedInputIsNoKeyAndIsLeftForItsReader)
{
  // 32000 bytes of 16-bit stereo past the first 1024 make one second of sound, long enough for the
  // bytes to arrive while it plays.
  std::string wav  = writeTempFile("piped.wav", makeRawWav(2, 8000, 1024 + 8000 * 4));
  std::string rest = tempDir() + "/piped-rest";
  devsim_t    sim;
  proc_t      tool;
  ASSERT_TRUE(devsimStart(&sim, DEVSIM_PTY));

  // The shell's standard input is the test's pipe; after the tool, cat takes what is left of it.
  std::vector<std::string> argv = {"/bin/sh", "-c", "\"$@\"; s=$?; cat > " + rest + "; exit $s", "sh"};
  // The arguments follow the "sh" that fills $0, so "$@" runs them unchanged, even with spaces in
  // a path. The script saves the tool's status in s because cat would replace it.
  for (const std::string &a : toolArgs(DEVSIM_PTY, sim.endpoint, wav))
  {
    argv.push_back(a);
  }
  ASSERT_TRUE(procStart(&tool, argv));
  ASSERT_TRUE(procWaitFor(&tool, "Play", 10000)) << tool.out;
  ASSERT_EQ(6, write(tool.in_fd, "q\nyes\n", 6));
  // Waits for the tool to finish with the stream before the pipe is closed, so that end of input
  // cannot be what stopped it.
  ASSERT_TRUE(procWaitFor(&tool, "free()", 10000)) << tool.out;
  // cat reads until end of input: without this close the shell would never exit and procWait would
  // run into its limit.
  close(tool.in_fd);
  tool.in_fd            = -1;
  proc_result_t r       = procWait(&tool, 10000);
  std::string   sim_err = devsimStop(&sim);

  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("File End\nfree()\n")) << r.out;
  EXPECT_EQ("q\nyes\n", readFileBytes(rest)) << "the tool read its standard input";
  EXPECT_EQ(1, devsimCount(sim_err, "cmd 0x0022")) << sim_err;
}

// The simulator reports a room of 0 for good, so nothing but the key can end the run. It must
// still end cleanly, with status 0 and one END.
TEST(AudioControl, NoRoomMakesTheToolAskAgainUntilAKey)
{
  std::string   wav = writeTempFile("no-room.wav", makeRawWav(2, 8000, 1024 + 4000));
  console_run_t run;
  ASSERT_TRUE(startWithConsole(&run, DEVSIM_UDP, {"--audio-room-fixed", "0"}, wav));

  // The last header line is the latest sign of progress to wait for, as "Play" never appears
  // without room.
  ASSERT_TRUE(procWaitFor(&run.tool, "Subchunk2Size", 10000)) << run.tool.out;
  // Leaves time for repeated room requests; the count of more than 3 below depends on this pause.
  usleep(300 * 1000);
  ASSERT_EQ(1, write(run.tool.in_fd, "x", 1));
  proc_result_t r       = procWait(&run.tool, 10000);
  std::string   sim_err = devsimStop(&run.sim);
  close(run.master);

  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_GT(devsimCount(sim_err, "cmd 0x0023"), 3) << sim_err;
  EXPECT_EQ(0, simSeen(sim_err, "cmd 0x0025")) << sim_err;
  EXPECT_EQ(1, devsimCount(sim_err, "cmd 0x0022")) << sim_err;
  EXPECT_EQ(std::string::npos, r.out.find("Play")) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("File End")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("free()\n")) << r.out;
}

// An interrupt leaves at once: no failure line, no further command, no END.
TEST(AudioControl, InterruptLeavesAtOnceWithoutEnd)
{
  // clang-format off
  struct { const char *what; devsim_link_t link; std::vector<std::string> sim_args; } cases[] = {
    {"no room, serial", DEVSIM_PTY, {"--audio-room-fixed", "0"}},
    {"streaming, UDP", DEVSIM_UDP, {}},
    {"waiting for room freed half the buffer at a time, UDP", DEVSIM_UDP, {"--drain-steps", "2"}},
  };
  // clang-format on
  std::string wav = writeTempFile("interrupt.wav", makeRawWav(1, 8000, 1024 + 64000));

  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.what);
    console_run_t run;
    ASSERT_TRUE(startWithConsole(&run, c.link, c.sim_args, wav));
    // Waits for a header line rather than "Play", because the case without room never prints the
    // latter.
    ASSERT_TRUE(procWaitFor(&run.tool, "Subchunk2Size", 10000)) << run.tool.out;
    // Lets the tool get past the header and into its streaming or waiting before the signal
    // arrives.
    usleep(300 * 1000);
    procSignal(&run.tool, SIGINT);
    proc_result_t r       = procWait(&run.tool, 10000);
    std::string   sim_err = devsimStop(&run.sim);
    close(run.master);

    // 130 is 128 plus SIGINT's number 2, the shell's convention for an interrupted command.
    EXPECT_EQ(130, r.status) << r.out << r.err;
    // The file holds 4 s of sound, so a tool that finished the stream first would miss this limit.
    EXPECT_LT(r.elapsed_ms, 2000u);
    // Where a key frees the buffer and sends END, an interrupt skips both; only the exit line is
    // still printed.
    EXPECT_EQ(std::string::npos, r.out.find("free()")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("Fail")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("File End")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\nexit\n")) << r.out;
    EXPECT_EQ(0, simSeen(sim_err, "cmd 0x0022")) << sim_err;
  }
}

// The whole transcript of a short stream over serial.
TEST(AudioControl, TranscriptOfAShortSerialStream)
{
  // The size fixes several numbers below: ChunkSize is 1524 - 8 = 1516, Subchunk2Size is 1524 - 44
  // = 1480, and 1524 bytes show as 1 KB, rounded down.
  std::string  wav = writeTempFile("short-mono.wav", makeRawWav(1, 8000, 1524));
  stream_run_t run = streamFile(DEVSIM_PTY, {"--audio-room-fixed", "1000"}, wav);
  // clang-format off
  std::string expected =
      "zorv-ovik-loader V231213R1\n\n"
      "-m audio\n"
      "-p " + run.endpoint + "\n"
      "-b 115200\n"
      "-f " + wav + "\n"
      "\naudioMain()\n"
      "USB\n"
      "FileName      : short-mono.wav\n"
      "FileSize      : 1 KB\n"
      "\n"
      "malloc()\n"
      "ChunkSize     : 1516\n"
      "Format        : WAVE\n"
      "Subchunk1Size : 16\n"
      "AudioFormat   : 1\n"
      "NumChannels   : 1\n"
      "SampleRate    : 8000\n"
      "ByteRate      : 32000\n"
      "BlockAlign    : 4\n"
      "BitsPerSample : 16\n"
      "Subchunk2Size : 1480\n"
      "\n"
      "Play          : 100.00%, 1000   \r"
      "File End\n"
      "free()\n"
      "\n\nexit\n";
  // clang-format on

  EXPECT_EQ(0, run.tool.status);
  // Compared whole, so a changed space, an extra line or a different order fails, which the
  // searches for single lines in the other tests would let pass.
  EXPECT_EQ(expected, run.tool.out);
  EXPECT_EQ("", run.tool.err);
}

struct failure_case_t
{
  const char              *what;
  std::vector<std::string> sim_args;
  std::string              file;  // contents of the WAV file ("" = no file at all)
  int                      status;
  // Each fragment must occur somewhere in the output; their order is not checked.
  std::vector<std::string> out_has;
  // An empty text is found in any output, so such a case says nothing about what the tool wrote to
  // its error stream.
  std::string              err_has;
  long                     begin_count;  // announcements the device saw
  long                     end_count;
  // Compared with whether any 0x0024 was seen; how many does not matter.
  bool                     blocks_sent;
};

// The table draws one line: once the announcement has gone out, END must follow even if it was
// refused or unanswered, while a file rejected before it leads to neither. Two refused room
// requests followed by an answer still play, so the tool has to try at least three times. A file
// of 600 bytes ends before offset 1024 and has nothing to play, which counts as success.
TEST(AudioControl, FailuresPrintTheirLinesAndSetTheStatus)
{
  std::string stereo = makeRawWav(2, 8000, 1024 + 3000);
  // clang-format off
  failure_case_t cases[] = {
    {"announcement refused", {"--fail", "0x21:0x0005"}, stereo, 1,
     {"audioCmdBegin()\n  err 0x0005\n", "free()\n"}, "0x0005 ERR_INVAILD_INDEX: ", 1, 1, false},
    {"announcement unanswered", {"--drop-answer", "1:0x21"}, stereo, 1,
     {"audioCmdBegin()\n  err 0x0022\n", "free()\n"}, "0x0022 ERR_CMD_RX_TIMEOUT: no answer", 1, 1, false},
    {"room requests refused", {"--fail", "0x23:0x0003"}, stereo, 1,
     {"audioCmdReady() Fail\n", "free()\n"}, "0x0003 ERR_EMPTY: ", 1, 1, false},
    {"room requests unanswered", {"--drop-every", "1:0x23"}, stereo, 1,
     {"audioCmdReady() Fail\n", "free()\n"}, "0x0022 ERR_CMD_RX_TIMEOUT: ", 1, 1, false},
    {"two room requests refused, the third answered", {"--fail", "0x23:0x0003:2"}, stereo, 0,
     {"File End\n", "free()\n"}, "", 1, 1, true},
    {"file missing", {}, "", 1,
     {"FileName      : missing.wav\nFileSize      : 0 KB\n\nmalloc fail -1\n"}, "Unable to open", 0, 0, false},
    {"file shorter than the header", {}, std::string(20, 'R'), 1,
     {"FileSize      : 0 KB\n"}, "shorter than the 44-byte WAV header", 0, 0, false},
    {"no channels", {}, makeRawWav(0, 8000, 1024 + 3000), 0,
     {"NumChannels   : 0\n", "\nFile End\nfree()\n"}, "", 1, 1, false},
    {"no samples past the header area", {}, makeRawWav(2, 8000, 600), 0,
     {"\nFile End\nfree()\n"}, "", 1, 1, false},
    {"more channels than a block can stage", {}, makeRawWav(17, 8000, 1024 + 3000), 1,
     {"NumChannels   : 17\n"}, "NumChannels 17", 0, 0, false},
    {"negative channel count", {}, makeRawWav(-2, 8000, 1024 + 3000), 1,
     {"NumChannels   : -2\n"}, "NumChannels -2", 0, 0, false},
  };
  // clang-format on

  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.what);
    // Empty contents stand for a path that is never created, not for a file of zero bytes.
    std::string  wav = c.file.empty() ? tempDir() + "/missing.wav"
                                      : writeTempFile("failure.wav", c.file);
    stream_run_t run = streamFile(DEVSIM_PTY, c.sim_args, wav);

    EXPECT_EQ(c.status, run.tool.status) << run.tool.out << run.tool.err;
    for (const std::string &line : c.out_has)
    {
      EXPECT_NE(std::string::npos, run.tool.out.find(line)) << "missing: " << line << "\nin:\n"
                                                            << run.tool.out;
    }
    EXPECT_NE(std::string::npos, run.tool.err.find(c.err_has)) << run.tool.err;
    EXPECT_EQ(c.begin_count, simSeen(run.sim_err, "cmd 0x0021")) << run.sim_err;
    EXPECT_EQ(c.end_count, simSeen(run.sim_err, "cmd 0x0022")) << run.sim_err;
    // Checks both ways: blocks sent in a case that expects none fail it just as missing ones do.
    EXPECT_EQ(c.blocks_sent, simSeen(run.sim_err, "cmd 0x0024") > 0) << run.sim_err;
    EXPECT_NE(std::string::npos, run.tool.out.find("\nexit\n")) << run.tool.out;
  }
}

// The stream's answers must be in step with its requests: an acknowledged
// block's answer that comes twice is taken for the next block's, whose own
// answer then waits before the next request, one too many; the stream plays
// on but does not pass. A room request answered late, or not at all, is
// tried again, and the extra room answer is harmless: asking changes
// nothing.
TEST(AudioControl, AnAnswerTooManyFailsTheStream)
{
  std::string stereo = makeRawWav(2, 8000, 1024 + 12000);
  // clang-format off
  struct
  {
    const char              *what;
    devsim_link_t            link;
    std::vector<std::string> sim_args;
    int                      status;
  } cases[] = {
    {"serial, a block's answer twice", DEVSIM_PTY, {"--duplicate", "0x24@2:1"}, 1},
    {"serial, a room answer lost", DEVSIM_PTY, {"--drop-answer", "1:0x23@2"}, 0},
    {"UDP, a room answer lost", DEVSIM_UDP, {"--drop-answer", "1:0x23@2"}, 0},
    {"serial, a room answer late", DEVSIM_PTY, {"--hold-answer", "0x23@2:1"}, 0},
    {"UDP, a room answer late", DEVSIM_UDP, {"--hold-answer", "0x23@2:1"}, 0},
  };
  // clang-format on

  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.what);
    stream_run_t run = streamFile(c.link, c.sim_args, writeTempFile("in-step.wav", stereo));

    EXPECT_EQ(c.status, run.tool.status) << run.tool.out << run.tool.err;
    EXPECT_NE(std::string::npos, run.tool.out.find("File End\nfree()\n")) << run.tool.out;
    EXPECT_EQ(c.status != 0, run.tool.err.find("0x0024 ERR_CMD_OUT_OF_STEP: ") != std::string::npos)
      << run.tool.err;
    EXPECT_EQ(1, simSeen(run.sim_err, "cmd 0x0022")) << "the end was asked: " << run.sim_err;
  }
}

// Text that is not an address with three dots names a serial port.
TEST(AudioControl, PortThatCannotBeOpened)
{
  std::string wav = writeTempFile("unopened.wav", makeRawWav(2, 8000, 2000));

  // The last two texts have two and four dots, one on either side of the three that make an
  // address.
  for (const char *port : {"/nonexistent/ttyX0", "10.0.0", "1.2.3.4.5"})
  {
    SCOPED_TRACE(port);
    proc_result_t r = procRun({loaderPath(), "-m", "audio", "-p", port, "-f", wav}, 10000);

    EXPECT_EQ(1, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("USB\ncmdOpen() fail " + std::string(port) + "\n")) << r.out;
    // The port is opened before the file is looked at, so its details must not appear after this
    // failure.
    EXPECT_EQ(std::string::npos, r.out.find("FileName")) << r.out;
  }
}

}  // namespace
