// Ctrl-C at every step of a download and of a stream, on both transports:
// the tool ends promptly with the closing lines and status 130, releases the
// port, leaves no thread behind (the process is gone) and gives the terminal
// back as it found it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>

#include <chrono>

#include "audio_e2e.h"
#include "download_run.h"
#include "fault_matrix.h"

namespace {

struct intr_case_t
{
  const char              *name;
  bool                     audio;
  devsim_link_t            link;
  std::vector<std::string> sim_args;             // holds the tool inside the step
  const char              *wait_for;             // stdout text printed as the step begins
  unsigned                 settle_ms;            // then let the tool get into its wait
  const char              *never;                // text of the step's end that must not follow
  int                      sig        = SIGINT;  // the stop request: Ctrl-C, kill, a hung-up terminal
  bool                     huge_image = false;   // an image of nearly 2 GB (sparse): seconds of CRC
};

// Answers held for 3 s keep the tool waiting in the step (its own time-out
// is 2 s or more for every step but the end after verify, 1 s).
std::vector<std::string> hold(const std::string &cmd)
{
  return {"--delay-ms", "3000:" + cmd};
}

std::vector<intr_case_t> intrCases(void)
{
  std::vector<intr_case_t> cases;
  for (devsim_link_t link : {DEVSIM_PTY, DEVSIM_UDP})
  {
    std::vector<intr_case_t> per_link = {
      {"info", false, link, hold("0x00"), "## Read Info \n##\n", 300, "mode\n"},
      {"begin", false, link, hold("0x0D"), "## Begin \n##\n", 300, "OK"},
      {"version", false, link, hold("0x01"), "## Read Version \n##\n", 300, "boot   name"},
      {"erase", false, link, hold("0x07"), "firm erase : ", 300, "OK,"},
      {"block", false, link, hold("0x08@2"), "firm write : ", 300, "firm write : OK"},
      // The tag is the write after the last block.
      {"tag", false, link, hold(link == DEVSIM_PTY ? "0x08@11" : "0x08@4"), "firm write : OK", 300, "tag  write"},
      {"verify", false, link, hold("0x0A"), "tag  write : OK\n", 300, "tag  verify"},
      {"end", false, link, {"--delay-ms", "900:0x0E"}, "tag  verify: OK", 300, "firm update"},
      {"update", false, link, hold("0x0B"), "tag  verify: OK", 400, "firm update"},
      {"reboot_wait", false, link, {}, "[ Wait, Reset Booting.. ]\n", 500, "[ Download End.. ]"},
      // A board that does not echo: the wait watches the link, not a clock.
      {"reboot_wait_no_echo", false, link, {"--answer-cmd", "0"}, "[ Wait, Reset Booting.. ]\n", 500, "[ Download End.. ]"},
      // A device with no room: the tool keeps asking.
      {"audio_no_room", true, link, {"--audio-room-fixed", "0"}, "Subchunk2Size", 400, "free()"},
      // Paced by a device that plays at the sample rate.
      {"audio_streaming", true, link, {"--audio-room", "2048"}, "Play          : ", 300, "free()"},
      // Termination and hang-up take the same path, each with its own status.
      {"block_sigterm", false, link, hold("0x08@2"), "firm write : ", 300, "firm write : OK", SIGTERM},
      {"block_sighup", false, link, hold("0x08@2"), "firm write : ", 300, "firm write : OK", SIGHUP},
      {"audio_streaming_sigterm", true, link, {"--audio-room", "2048"}, "Play          : ", 300, "free()", SIGTERM},
      {"audio_streaming_sighup", true, link, {"--audio-room", "2048"}, "Play          : ", 300, "free()", SIGHUP},
    };
    for (intr_case_t &c : per_link)
    {
      cases.push_back(c);
    }
  }
  // A line full of garbage that never forms a packet keeps the receiver
  // reading without a pause.
  cases.push_back({"noise", false, DEVSIM_PTY, {"--noise-after", "0"}, "## Read Info \n##\n", 300, "mode\n"});
  // The CRC pass over a large image, before the link is opened.
  cases.push_back({"image_crc", false, DEVSIM_PTY, {}, "file_len   : ", 200, "file_crc", SIGINT, true});
  return cases;
}

void PrintTo(const intr_case_t &c, std::ostream *os)
{
  *os << c.name;
}

class InterruptTest : public ::testing::TestWithParam<intr_case_t>
{
};

TEST_P(InterruptTest, EndsPromptlyAndCleanly)
{
  const intr_case_t &c   = GetParam();
  std::string        tag = std::string(c.name) + (c.link == DEVSIM_PTY ? "-pty" : "-udp");
  devsim_t           sim;
  proc_t             tool;
  proc_opts_t        opts;
  std::string        file;
  image_spec_t       spec;

  ASSERT_TRUE(devsimStart(&sim, c.link, c.sim_args));
  std::vector<std::string> argv;
  if (c.audio)
  {
    // 8000 frames a second, stereo: 20 s of sound, far longer than the test.
    file           = writeTempFile("long-" + tag + ".wav", audio_e2e::makeRawWav(2, 8000, 1024 + 8000 * 4 * 20));
    argv           = audio_e2e::toolArgs(c.link, sim.endpoint, file);
    opts.stdin_pty = true;  // the console the key check puts in raw mode
  }
  else
  {
    spec.length = 2500;  // blocks: 10 of 256 on serial, 3 of 1024 on UDP
    file        = writeTempFile("fw-" + tag + ".bin", imageMake(spec));
    if (c.huge_image)
    {
      ASSERT_EQ(truncate(file.c_str(), 2000000000LL), 0);
    }
    argv = {loaderPath(), "-p", sim.endpoint, "-f", file};
    if (c.link == DEVSIM_UDP)
    {
      argv.insert(argv.begin() + 1, {"-m", "udp"});
    }
    opts.stdin_null = true;
  }
  std::string dir = tempDir() + "/term-" + tag;
  if (c.audio)
  {
    // The terminal's owner is a shell that outlives the tool and reads the
    // settings before and after it; the tool gets the interrupt as it would
    // from the keyboard, through the foreground process group.
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    // The shell itself outlives the signal sent to the whole group; a
    // trap that is not "ignore" leaves the tool the default disposition.
    std::vector<std::string> sh = {"/bin/sh", "-c",
                                   "trap '' INT; trap : TERM HUP; d=$1; shift; stty -g > \"$d/before\"; \"$@\"; "
                                   "echo $? > \"$d/status\"; stty -g > \"$d/after\"",
                                   "sh", dir};
    argv.insert(argv.begin(), sh.begin(), sh.end());
  }
  ASSERT_TRUE(procStart(&tool, argv, opts));
  ASSERT_TRUE(procWaitFor(&tool, c.wait_for, 20000)) << tool.out << tool.err;
  size_t at = tool.out.find(c.wait_for);
  procWaitFor(&tool, "\x01never\x01", c.settle_ms);
  ASSERT_EQ(tool.out.find(c.never, at), std::string::npos) << "the step ended before the signal:\n"
                                                           << tool.out;

  if (c.audio)
  {
    // The key check has the terminal in non-canonical mode by now, so the
    // comparison below shows a restore, not a terminal never touched.
    struct termios during = {};
    int            fd     = open(ptsname(tool.in_fd), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_EQ(tcgetattr(fd, &during), 0);
    EXPECT_EQ(during.c_lflag & ICANON, 0u);
    close(fd);
  }

  auto sent = std::chrono::steady_clock::now();
  kill(c.audio ? -tool.pid : tool.pid, c.sig);
  proc_result_t r    = procWait(&tool, 10000);
  auto          took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  if (c.audio)
  {
    std::string status = audio_e2e::readFileBytes(dir + "/status");
    r.status           = status.empty() ? -1 : atoi(status.c_str());
  }
  std::string port_state = c.link == DEVSIM_PTY ? fault_matrix::fmPortFree(sim.endpoint) : "";
  std::string sim_err    = devsimStop(&sim);

  ASSERT_FALSE(r.timed_out) << r.out;
  EXPECT_LT(took.count(), 1000) << "from the signal to the end of the process";
  EXPECT_EQ(r.status, 128 + c.sig) << r.out << r.err;
  EXPECT_EQ(fault_matrix::fmTail(r.out, 7), "\n\nexit\n") << r.out;
  EXPECT_EQ(r.out.find(c.never, at), std::string::npos) << r.out;
  EXPECT_EQ(port_state, "");
  if (c.audio)
  {
    std::string before = audio_e2e::readFileBytes(dir + "/before");
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(audio_e2e::readFileBytes(dir + "/after"), before) << "the terminal was not restored";
  }
}

INSTANTIATE_TEST_SUITE_P(Signal, InterruptTest, ::testing::ValuesIn(intrCases()),
                         [](const ::testing::TestParamInfo<intr_case_t> &info) {
                           return std::string(info.param.name) + (info.param.link == DEVSIM_PTY ? "_serial" : "_udp");
                         });

// A reader that leaves early ("zorv-ovik-loader ... | grep -m1 'firm write : OK'"):
// what is printed after it left is dropped, and the download still writes
// the tag, verifies and updates.
TEST(InterruptOutput, ReaderGoneBeforeTheTagLetsTheDownloadComplete)
{
  devsim_t     sim;
  image_spec_t spec;
  spec.length       = 2500;  // ten blocks of 256 bytes; the tag is the eleventh write
  std::string image = imageMake(spec);
  std::string file  = writeTempFile("fw-reader-gone.bin", image);
  std::string flash = tempDir() + "/flash-reader-gone.bin";

  // The tag's answer comes late, so the reader is gone while the tool waits for it.
  ASSERT_TRUE(devsimStart(&sim, DEVSIM_PTY, {"--flash-out", flash, "--delay-ms", "300:0x08@11"}));
  proc_t      tool;
  proc_opts_t opts;
  opts.stdin_null = true;
  ASSERT_TRUE(procStart(&tool, {loaderPath(), "-p", sim.endpoint, "-f", file}, opts));
  ASSERT_TRUE(procWaitFor(&tool, "firm write : OK", 20000)) << tool.out;
  close(tool.out_fd);
  tool.out_fd = -1;

  proc_result_t r       = procWait(&tool, 30000);
  std::string   sim_err = devsimStop(&sim);

  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(devsimCount(sim_err, "cmd 0x000B"), 1) << "no update:\n"
                                                   << sim_err;
  EXPECT_EQ(downCheckFlash(flash, image), "");
}

// Started with the hang-up ignored (nohup): a hang-up changes nothing, and
// the run still stops on Ctrl-C.
TEST(InterruptNohup, IgnoredHangUpStaysIgnored)
{
  devsim_t     sim;
  image_spec_t spec;
  spec.length      = 2500;
  std::string file = writeTempFile("fw-nohup.bin", imageMake(spec));
  ASSERT_TRUE(devsimStart(&sim, DEVSIM_PTY, hold("0x08@2")));

  proc_t      tool;
  proc_opts_t opts;
  opts.stdin_null = true;
  ASSERT_TRUE(procStart(&tool, {"/bin/sh", "-c", "trap '' HUP; exec \"$@\"", "sh", loaderPath(), "-p", sim.endpoint, "-f", file}, opts));
  ASSERT_TRUE(procWaitFor(&tool, "firm write : ", 20000)) << tool.out;
  kill(tool.pid, SIGHUP);
  procWaitFor(&tool, "\x01never\x01", 500);
  EXPECT_EQ(waitpid(tool.pid, nullptr, WNOHANG), 0) << "the hang-up ended the run";
  kill(tool.pid, SIGINT);
  proc_result_t r = procWait(&tool, 10000);
  devsimStop(&sim);

  EXPECT_EQ(r.status, 130) << r.out;
  EXPECT_EQ(fault_matrix::fmTail(r.out, 7), "\n\nexit\n") << r.out;
}

// Ctrl-Z in an interactive shell, then "bg": the stream goes on in the
// background and the tool ends by itself with its job's status, instead of
// stopping again to give the terminal back. Or "fg": the tool takes the
// terminal again (the shell put its own settings back at the stop) and a
// key stops the stream. Either way the terminal is left as the shell had it.
struct job_case_t
{
  const char *name;
  const char *resume;  // typed after the stop; ends by printing the job's status
  const char *key;     // typed once resumed ("" for none)
  const char *out_has;
};

class InterruptJobControl : public ::testing::TestWithParam<job_case_t>
{
};

void PrintTo(const job_case_t &c, std::ostream *os)
{
  *os << c.name;
}

TEST_P(InterruptJobControl, StoppedStreamResumesAndLeavesTheTerminalAsTheShellHasIt)
{
  const job_case_t &c    = GetParam();
  std::string       bash = procSystemProgram("bash");
  if (bash.empty())
  {
    GTEST_SKIP() << "no bash to run a job-control shell";
  }
  devsim_t sim;
  ASSERT_TRUE(devsimStart(&sim, DEVSIM_PTY));
  // Three seconds of sound, played in real time by the simulator.
  std::string wav = writeTempFile(std::string("job-") + c.name + ".wav",
                                  audio_e2e::makeRawWav(2, 8000, 1024 + 8000 * 4 * 3));
  std::string dir = tempDir() + "/job-" + c.name;
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);

  // The shell's terminal is a pseudo-terminal the test types on; its
  // prompts and job reports come on standard output.
  proc_t      shell;
  proc_opts_t opts;
  opts.stdin_pty = true;
  opts.env       = {"HISTFILE=/dev/null", "PS1=$ "};
  ASSERT_TRUE(procStart(&shell, {bash, "--norc", "--noprofile", "--noediting", "-i"}, opts));
  auto type = [&shell](const std::string &text) {
    ASSERT_EQ(write(shell.in_fd, text.data(), text.size()), (ssize_t)text.size());
  };
  type("exec 2>&1; stty -g > " + dir + "/before; echo shell ready\n");
  ASSERT_TRUE(procWaitFor(&shell, "shell ready\n", 10000)) << shell.out;

  std::string line;
  for (const std::string &a : audio_e2e::toolArgs(DEVSIM_PTY, sim.endpoint, wav))
  {
    line += "'" + a + "' ";
  }
  type(line + "> " + dir + "/out 2> " + dir + "/err\n");
  auto waitOut = [&dir](const std::string &text, size_t from) {
    for (unsigned waited = 0; waited < 20000; waited += 20)
    {
      std::string out = audio_e2e::readFileBytes(dir + "/out");
      if (out.size() > from && out.find(text, from) != std::string::npos)
      {
        return true;
      }
      usleep(20000);
    }
    return false;
  };
  ASSERT_TRUE(waitOut("Play", 0)) << audio_e2e::readFileBytes(dir + "/out");

  type("\x1a");  // Ctrl-Z
  ASSERT_TRUE(procWaitFor(&shell, "Stopped", 10000)) << shell.out;
  size_t stopped_at = audio_e2e::readFileBytes(dir + "/out").size();
  type(c.resume);
  if (c.key[0] != 0)
  {
    ASSERT_TRUE(waitOut("Play", stopped_at)) << "not resumed";
    type(c.key);
  }
  ASSERT_TRUE(procWaitFor(&shell, "job status ", 20000)) << shell.out;
  type("stty -g > " + dir + "/after; exit\n");
  proc_result_t r = procWait(&shell, 10000);
  devsimStop(&sim);
  std::string out = audio_e2e::readFileBytes(dir + "/out");

  EXPECT_FALSE(r.timed_out) << r.out;
  EXPECT_NE(r.out.find("job status 0\n"), std::string::npos) << r.out << audio_e2e::readFileBytes(dir + "/err");
  EXPECT_NE(out.find(c.out_has), std::string::npos) << out;
  std::string before = audio_e2e::readFileBytes(dir + "/before");
  EXPECT_FALSE(before.empty());
  EXPECT_EQ(audio_e2e::readFileBytes(dir + "/after"), before) << "the terminal was changed";
}

const job_case_t job_cases[] = {
  {"bg", "bg; wait %1; echo \"job status $?\"\n", "", "\rFile End\nfree()\n\n\nexit\n"},
  // The key comes while the file still has more than a second to play.
  {"fg", "fg; echo \"job status $?\"\n", "q", "   \rfree()\n\n\nexit\n"},
};

INSTANTIATE_TEST_SUITE_P(Shell, InterruptJobControl, ::testing::ValuesIn(job_cases),
                         [](const ::testing::TestParamInfo<job_case_t> &info) { return info.param.name; });

}  // namespace
