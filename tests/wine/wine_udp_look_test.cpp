// The Windows build's UDP link opened and closed by one run after another,
// each --info answered as the Linux build answers it: Winsock started and
// stopped in every run, with no error trace of the socket layer.
#include <gtest/gtest.h>

#include <string>

#include "devsim.h"
#include "download_run.h"
#include "wine_run.h"

using namespace wine_run;

namespace {

TEST(WineUdpLook, InfoOneRunAfterAnother)
{
  std::string why = wineMissing();
  if (!why.empty())
  {
    GTEST_SKIP() << why;
  }
  const int runs = 5;
  devsim_t  sim;

  ASSERT_TRUE(devsimStart(&sim, DEVSIM_UDP, downSimVersionArgs()));
  proc_result_t linux_run = procRun(linuxArgv({"-m", "udp", "-p", sim.endpoint, "--info"}), 20000);
  EXPECT_EQ(linux_run.status, 0) << linux_run.err;
  for (int i = 0; i < runs; i++)
  {
    proc_result_t r = procRun(winArgv({"-m", "udp", "-p", sim.endpoint, "--info"}), 60000);
    ASSERT_FALSE(r.timed_out) << "run " << i;
    EXPECT_EQ(r.status, 0) << "run " << i << ": " << r.err;
    EXPECT_EQ(crlfToLf(r.out), linux_run.out) << "run " << i;
    EXPECT_EQ(r.err.find("[EZ::ERROR]"), std::string::npos) << "run " << i << ": " << r.err;
  }
  std::string err = devsimStop(&sim);
  EXPECT_EQ(devsimCount(err, "requests"), 3 * (runs + 1));
}

}  // namespace
