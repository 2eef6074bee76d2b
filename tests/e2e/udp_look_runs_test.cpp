// The UDP link opened and closed by one run after another: each --info
// answers, ends cleanly (no error trace of the socket layer, nothing a
// sanitizer reports) and leaves the board to the next run.
#include <gtest/gtest.h>

#include <string>

#include "devsim.h"
#include "download_e2e.h"
#include "proc.h"

namespace {

TEST(UdpLookRuns, InfoOneRunAfterAnother)
{
  const int   runs = 12;
  devsim_t    sim;
  proc_opts_t opts;

  ASSERT_TRUE(devsimStart(&sim, DEVSIM_UDP, downSimVersionArgs()));
  opts.stdin_null = true;
  for (int i = 0; i < runs; i++)
  {
    proc_result_t r = procRun({loaderPath(), "-m", "udp", "-p", sim.endpoint, "--info"}, 20000, opts);
    ASSERT_FALSE(r.timed_out) << "run " << i;
    EXPECT_EQ(r.status, 0) << "run " << i << ": " << r.err;
    EXPECT_EQ(r.out.rfind(sim.endpoint + "\tbootloader\t", 0), 0u) << "run " << i << ": " << r.out;
    EXPECT_EQ(r.err.find("[EZ::ERROR]"), std::string::npos) << "run " << i << ": " << r.err;
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << "run " << i << ": " << r.err;
  }
  std::string err = devsimStop(&sim);
  EXPECT_EQ(devsimCount(err, "requests"), 3 * runs) << "read info, read version and firmware version each run";
  EXPECT_EQ(devsimCount(err, "violations"), 0) << err;
}

}  // namespace
