// Failure rows of the download: what is printed, whether the closing
// sequence runs, whether the device is told to end, and the exit status.
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <map>

#include "download_e2e.h"

namespace {

typedef std::string (*down_tail_fn_t)(void);

struct fail_case_t
{
  const char                 *name;
  std::vector<std::string>    sim_args;
  down_tail_fn_t              tail;  // transcript after the Read Info heading
  int                         status;
  std::map<std::string, long> counts;      // simulator's per-command counts
  unsigned                    max_ms = 0;  // the run's length at most (0: the run's own time-outs)
};

std::string upToErase(void)
{
  return downInfoOk() + downBeginOk() + downVersionOk() + downEraseOk();
}

std::string upToTag(void)
{
  return upToErase() + downWriteOk(1000, 256);
}

std::string goodTail(void)
{
  return upToTag() + downTagVerifyUpdateOk() + downClosing();
}

// clang-format off
const fail_case_t fail_cases[] = {
  {"InfoFailsThreeTimes", {"--fail", "0x00:0x0A"},
   [] { return std::string("Fail : 0x000A\n") + downClosing(); }, 1,
   {{"cmd 0x0000", 3}, {"cmd 0x000D", 0}, {"cmd 0x000E", 0}}},
  {"InfoFailsTwiceThenAnswers", {"--fail", "0x00:0x0A:2"}, goodTail, 0,
   {{"cmd 0x0000", 3}, {"cmd 0x000B", 1}}},
  {"BeginFails", {"--fail", "0x0D:0x0C"},
   [] { return downInfoOk() + "\n## Begin \n##\nbootCmdFirmBegin() : fail 0x000C\n" + downClosing(); }, 1,
   {{"cmd 0x000D", 3}, {"cmd 0x0001", 0}, {"cmd 0x000E", 0}}},
  {"VersionOverlong", {"--overlong", "0x01"},
   [] { return downInfoOk() + downBeginOk() + "## Read Version \n##\nbootCmdReadVersion() : fail 0x0020\n" +
               downClosing(); }, 1,
   {{"cmd 0x0001", 1}, {"cmd 0x0007", 0}, {"cmd 0x000E", 0}}},
  // The device's whole 16-bit code is shown, not its low byte.
  {"EraseFailsWideCode", {"--fail", "0x07:0x0123"},
   [] { return downInfoOk() + downBeginOk() + downVersionOk() + "firm erase : Fail, 0x0123\n" + downClosing(); }, 1,
   {{"cmd 0x0007", 1}, {"cmd 0x0008", 0}, {"cmd 0x000E", 0}}},
  {"FirstBlockRefused", {"--fail", "0x08:0x0E"},
   [] { return upToErase() + "firm write Fail \n           err  : 0x000E\n           addr : 0x0400\n" + "\n" +
               downClosing(); }, 1,
   {{"cmd 0x0008", 3}, {"cmd 0x000E", 1}, {"cmd 0x000A", 0}}},
  {"SecondBlockUnanswered",
   {"--drop-answer", "2:0x08", "--drop-answer", "3:0x08", "--drop-answer", "4:0x08"},
   [] { return upToErase() + "firm write : 25%\r" +
               "firm write Fail \n           err  : 0x0022\n           addr : 0x0500\n" + "\n" + downClosing(); }, 1,
   {{"cmd 0x0008", 4}, {"cmd 0x000E", 1}, {"cmd 0x000A", 0}}},
  // The device goes away (its pty closed, as an unplugged adapter) at the
  // second block: the link counts as lost at once instead of waiting out
  // three 2 s attempts and the end's 500 ms; what is left is the reboot wait.
  {"DeviceHangsUpAtSecondBlock", {"--drop-answer", "6", "--exit-after", "6"},
   [] { return upToErase() + "firm write : 25%\r" +
               "firm write Fail \n           err  : 0x0022\n           addr : 0x0500\n" + "\n" + downClosing(); }, 1,
   {{"cmd 0x0008", 2}, {"cmd 0x000E", 0}}, 5500},
  {"WriteRefusedTwiceThenAccepted", {"--fail", "0x08:0x0E:2"}, goodTail, 0,
   {{"cmd 0x0008", 7}, {"cmd 0x000B", 1}}},
  {"TagWriteUnanswered",
   {"--drop-answer", "5:0x08", "--drop-answer", "6:0x08", "--drop-answer", "7:0x08"},
   [] { return upToTag() + "tag  write : Fail, 34\n" + downClosing(); }, 1,
   {{"cmd 0x0008", 7}, {"cmd 0x000A", 0}, {"cmd 0x000E", 0}}},
  {"VerifyFails", {"--fail", "0x0A:0x11"},
   [] { return upToTag() + "tag  write : OK\ntag  verify: Fail\n      err  : 0x0011\n" + downClosing(); }, 1,
   {{"cmd 0x000A", 1}, {"cmd 0x000E", 0}, {"cmd 0x000B", 0}}},
  // Packets out of turn in the wait for an answer: once the device has
  // echoed a request's code, they are not taken for the refusal they hide.
  {"VerifyRefusedBehindADuplicatedTagAnswer", {"--duplicate", "0x08@5:1", "--fail", "0x0A:0x11"},
   [] { return upToTag() + "tag  write : OK\ntag  verify: Fail\n      err  : 0x0011\n" + downClosing(); }, 1,
   {{"cmd 0x000A", 1}, {"cmd 0x000E", 0}, {"cmd 0x000B", 0}}},
  {"VerifyRefusedBehindALogPacket", {"--log-packets", "0x0A", "--fail", "0x0A:0x11"},
   [] { return upToTag() + "tag  write : OK\ntag  verify: Fail\n      err  : 0x0011\n" + downClosing(); }, 1,
   {{"cmd 0x000A", 1}, {"cmd 0x000E", 0}, {"cmd 0x000B", 0}}},
  {"UpdateRefusedBehindALateEndAnswer", {"--hold-answer", "0x0E:1", "--fail", "0x0B:0x12"},
   [] { return upToTag() + "tag  write : OK\ntag  verify: OK, #ms\nfirm update: Fail\n      err  : 0x0012\n" +
               downClosing(); }, 1,
   {{"cmd 0x000E", 1}, {"cmd 0x000B", 1}}},
  // Consecutive writes share one code: a stale OK can stand for a refused
  // block. The refusal then waits before the next request, one answer too
  // many: the answers are out of step and verify is never asked.
  {"HoleLeftByAStaleWriteAnswerIsOutOfStep", {"--duplicate", "0x08@2:1", "--fail", "0x08@3:0x0E:1"},
   [] { return upToTag() + "tag  write : OK\n" + downClosing(); }, 1,
   {{"cmd 0x0008", 5}, {"cmd 0x000A", 0}, {"cmd 0x000B", 0}}},
  {"UpdateFails", {"--fail", "0x0B:0x12"},
   [] { return upToTag() + "tag  write : OK\ntag  verify: OK, #ms\nfirm update: Fail\n      err  : 0x0012\n" +
               downClosing(); }, 1,
   {{"cmd 0x000E", 1}, {"cmd 0x000B", 1}}},
};
// clang-format on

void PrintTo(const fail_case_t &c, std::ostream *os)
{
  *os << c.name;
}

class DownloadFailTest : public ::testing::TestWithParam<fail_case_t>
{
};

TEST_P(DownloadFailTest, ReportsAndCloses)
{
  const fail_case_t &c = GetParam();
  image_spec_t       spec;
  down_run_t         run;

  ASSERT_TRUE(downRun(&run, DEVSIM_PTY, spec, c.sim_args));
  ASSERT_FALSE(run.tool.timed_out);
  EXPECT_EQ(run.tool.status, c.status) << run.tool.err;
  // Every wait sleeps: a device that fails, falls silent or goes away
  // costs the tool little processor time (generous: a spinning loop takes
  // a whole core).
  EXPECT_LT(run.tool.cpu_ms, run.tool.elapsed_ms / 5) << "processor time of a " << run.tool.elapsed_ms << " ms run";
  if (c.max_ms > 0)
  {
    EXPECT_LT(run.tool.elapsed_ms, c.max_ms);
  }
  EXPECT_EQ(downMaskTimes(run.tool.out), downHead(run.expect) + c.tail() + downExit());
  for (const auto &count : c.counts)
  {
    EXPECT_EQ(downSimCount(run.sim_err, count.first), count.second) << count.first;
  }
  if (c.status == 0)
  {
    EXPECT_EQ(downCheckFlash(run.flash, run.expect.image), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Device, DownloadFailTest, ::testing::ValuesIn(fail_cases),
                         [](const ::testing::TestParamInfo<fail_case_t> &info) { return info.param.name; });

// Failures before the link opens: no closing sequence, nothing sent.
struct early_case_t
{
  const char              *name;
  std::vector<std::string> args;                 // "@FILE" stands for a good image, "@EMPTY" for an empty one
  std::string              expect_after_banner;  // "@FILE"/"@EMPTY"/"@DIR" replaced by the paths
  std::string              expect_err;           // a text the error stream must hold
};

// clang-format off
const early_case_t early_cases[] = {
  {"NoPortNoFile", {"-c"}, "\n-p port empty\n-f file empty\n", ""},
  {"UdpWithoutFile", {"-m", "udp"}, "-m udp\n-p 255.255.255.255\n\n-f file empty\n", ""},
  {"NoFile", {"-p", "@DIR/tty"}, "-p @DIR/tty\n\n-f file empty\n", ""},
  {"MissingImage", {"-p", "@DIR/tty", "-f", "@DIR/missing.bin"},
   "-p @DIR/tty\n-f @DIR/missing.bin\n\n[ Download Begin.. ]\n\n", "Unable to open @DIR/missing.bin"},
  {"EmptyImage", {"-p", "@DIR/tty", "-f", "@EMPTY"},
   "-p @DIR/tty\n-f @EMPTY\n\n[ Download Begin.. ]\n\n## File Open \n##\nfile_name  : @EMPTY \n"
   "file_len   : 0 Bytes\nFile not available\n", ""},
};
// clang-format on

std::string downSubst(std::string text, const std::map<std::string, std::string> &vars)
{
  for (const auto &v : vars)
  {
    for (size_t pos; (pos = text.find(v.first)) != std::string::npos;)
    {
      text.replace(pos, v.first.size(), v.second);
    }
  }
  return text;
}

void PrintTo(const early_case_t &c, std::ostream *os)
{
  *os << c.name;
}

class DownloadEarlyFailTest : public ::testing::TestWithParam<early_case_t>
{
};

TEST_P(DownloadEarlyFailTest, ExitsWithoutClosing)
{
  const early_case_t                &c    = GetParam();
  std::map<std::string, std::string> vars = {
    {"@EMPTY", writeTempFile("empty.bin", "")},
    {"@DIR", tempDir()},
  };
  std::vector<std::string> argv = {loaderPath()};

  for (const std::string &a : c.args)
  {
    argv.push_back(downSubst(a, vars));
  }
  proc_result_t r = procRun(argv, DOWN_RUN_TIMEOUT_MS);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "zorv-ovik-loader V231213R1\n\n" + downSubst(c.expect_after_banner, vars) + downExit());
  EXPECT_NE(r.err.find(downSubst(c.expect_err, vars)), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(CommandLine, DownloadEarlyFailTest, ::testing::ValuesIn(early_cases),
                         [](const ::testing::TestParamInfo<early_case_t> &info) { return info.param.name; });

// An image that shrinks while it is written: the write loop ends on the
// missing bytes as on a refused block, and the error stream says why. (The
// tool reads the image through a buffer: what it has already read goes out,
// so where the loop stops is read from its message.)
TEST(DownloadImageShrinks, EndsTheWriteLoopAndSaysWhy)
{
  image_spec_t spec;
  devsim_t     sim;
  proc_t       tool;

  spec.length                       = 20000;
  std::string              file     = writeTempFile("shrinks.bin", imageMake(spec));
  std::vector<std::string> sim_args = downSimVersionArgs();
  sim_args.insert(sim_args.end(), {"--delay-ms", "100:0x08"});  // the loop waits on each block
  ASSERT_TRUE(devsimStart(&sim, DEVSIM_PTY, sim_args));
  ASSERT_TRUE(procStart(&tool, {loaderPath(), "-p", sim.endpoint, "-f", file}));
  ASSERT_TRUE(procWaitFor(&tool, "firm write : 1%\r", 20000)) << tool.out;
  ASSERT_EQ(truncate(file.c_str(), 600), 0);
  proc_result_t r       = procWait(&tool, DOWN_RUN_TIMEOUT_MS);
  std::string   sim_err = devsimStop(&sim);

  ASSERT_FALSE(r.timed_out) << r.out;
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  std::string said = file + ": 20000 bytes measured, only ";
  size_t      at   = r.err.find(said);
  ASSERT_NE(at, std::string::npos) << r.err;
  unsigned got = (unsigned)strtoul(r.err.c_str() + at + said.size(), nullptr, 10);
  EXPECT_NE(r.err.find(said + std::to_string(got) + " could be read: the image changed during the download\n"),
            std::string::npos)
    << r.err;
  EXPECT_LT(got, 20000u);
  EXPECT_EQ(got % 256, 0u) << "whole blocks, then nothing";
  // The transcript's own path: the progress stops short, the device is told
  // to end, and the closing sequence follows.
  std::string stop = "firm write : " + std::to_string(got * 100 / 20000) + "%\r\n\n[ Wait, Reset Booting.. ]";
  EXPECT_NE(r.out.find(stop), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("firm write : OK"), std::string::npos) << r.out;
  EXPECT_EQ(downSimCount(sim_err, "cmd 0x0008"), (long)(got / 256)) << sim_err;
  EXPECT_EQ(downSimCount(sim_err, "cmd 0x000E"), 1) << sim_err;
  EXPECT_EQ(downSimCount(sim_err, "cmd 0x000A"), 0) << sim_err;
}

// A port that cannot be opened: "bootInit() Fail", nothing else.
TEST(DownloadLinkFailTest, PortThatCannotBeOpened)
{
  image_spec_t  spec = imageSpecWithRecord();
  down_expect_t e;

  e.spec           = spec;
  e.image          = imageMake(spec);
  e.file           = writeTempFile("fw.bin", e.image);
  std::string port = tempDir() + "/no-such-tty";
  e.echo           = {"-p " + port, "-f " + e.file};

  proc_result_t r = procRun({loaderPath(), "-p", port, "-f", e.file}, DOWN_RUN_TIMEOUT_MS);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, downFileHead(e) + "bootInit() Fail\n" + downExit());
}

}  // namespace
