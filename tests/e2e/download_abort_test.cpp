// Ctrl-C during a download: the tool stops at once, sends nothing more and
// leaves through the exit path with status 130.
#include <signal.h>

#include <chrono>

#include "download_e2e.h"

namespace {

struct abort_case_t
{
  const char              *name;
  devsim_link_t            link;
  size_t                   length;
  std::vector<std::string> sim_args;
  const char              *wait_for;   // stdout text after which the signal is sent
  unsigned                 settle_ms;  // then let the tool get into its wait
  const char              *never;      // a text that must not follow
  long                     fw_end;     // FW_END requests the device saw
};

const abort_case_t abort_cases[] = {
  // 256 blocks of 20 ms each: the signal lands inside the write loop.
  {"DuringWriteLoop", DEVSIM_PTY, 65536, {"--delay-ms", "20:0x08"}, "firm write : ", 100, "firm write : OK", 0},
  // The device holds its info answer beyond the 2 s time-out.
  // Over UDP the transport's threads must be wound up as promptly.
  {"DuringWriteLoopUdp", DEVSIM_UDP, 65536, {"--delay-ms", "80:0x08"}, "firm write : ", 100, "firm write : OK", 0},
  {"DuringResponseWait", DEVSIM_PTY, 1000, {"--delay-ms", "3000:0x00"}, "## Read Info \n##\n", 200, "Fail :", 0},
  {"DuringRebootWait", DEVSIM_PTY, 1000, {}, "[ Wait, Reset Booting.. ]\n", 200, "[ Download End.. ]", 1},
};

void PrintTo(const abort_case_t &c, std::ostream *os)
{
  *os << c.name;
}

class DownloadAbortTest : public ::testing::TestWithParam<abort_case_t>
{
};

TEST_P(DownloadAbortTest, StopsPromptly)
{
  const abort_case_t &c = GetParam();
  devsim_t            sim;
  image_spec_t        spec;
  proc_t              tool;

  spec.length = c.length;
  ASSERT_TRUE(devsimStart(&sim, c.link, c.sim_args));
  std::string file = writeTempFile("fw.bin", imageMake(spec));

  std::vector<std::string> argv = {loaderPath(), "-p", sim.endpoint, "-f", file};
  if (!imageHasRecord(spec))
  {
    argv.push_back("--force");
  }
  if (c.link == DEVSIM_UDP)
  {
    argv.insert(argv.begin() + 1, {"-m", "udp"});
  }
  ASSERT_TRUE(procStart(&tool, argv));
  ASSERT_TRUE(procWaitFor(&tool, c.wait_for, 15000)) << tool.out;
  procWaitFor(&tool, "\x01never\x01", c.settle_ms);

  auto sent = std::chrono::steady_clock::now();
  procSignal(&tool, SIGINT);
  proc_result_t r       = procWait(&tool, 10000);
  auto          took    = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  std::string   sim_err = devsimStop(&sim);

  ASSERT_FALSE(r.timed_out);
  EXPECT_LT(took.count(), 1500);
  EXPECT_EQ(r.status, 130);
  ASSERT_GE(r.out.size(), downExit().size());
  EXPECT_EQ(r.out.substr(r.out.size() - downExit().size()), downExit()) << r.out;
  size_t at = r.out.find(c.wait_for);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(r.out.find(c.never, at), std::string::npos) << r.out;
  if (std::string(c.wait_for).find("[ Wait") == std::string::npos)
  {
    EXPECT_EQ(r.out.find("[ Wait"), std::string::npos) << r.out;  // no closing sequence
  }
  EXPECT_EQ(downSimCount(sim_err, "cmd 0x000E"), c.fw_end);
}

INSTANTIATE_TEST_SUITE_P(Signal, DownloadAbortTest, ::testing::ValuesIn(abort_cases),
                         [](const ::testing::TestParamInfo<abort_case_t> &info) { return info.param.name; });

}  // namespace
