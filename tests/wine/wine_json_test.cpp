// --json from the Windows build under Wine: the same events as the Linux
// build's for the same download, every line valid under the schema and
// ending in "\n" alone (the events' descriptor is binary; the transcript's
// text mode does not reach it), and a board's failure told alike.
#include <gtest/gtest.h>

#include "devsim.h"
#include "download_run.h"
#include "json_events.h"
#include "wine_run.h"

using namespace wine_run;

namespace {

#define RUN_TIMEOUT_MS 120000

class WineJson : public ::testing::TestWithParam<bool>
{
 protected:
  void SetUp() override
  {
    std::string why = wineMissing();
    if (!why.empty())
    {
      GTEST_SKIP() << why;
    }
  }
};

proc_result_t runDownload(bool is_windows, bool is_failing)
{
  devsim_t     sim;
  image_spec_t spec;
  spec.length                       = 5000;
  std::vector<std::string> sim_args = downSimVersionArgs();
  if (is_failing)
  {
    sim_args.insert(sim_args.end(), {"--fail", "0x07:0x0C"});
  }
  EXPECT_TRUE(devsimStart(&sim, DEVSIM_UDP, sim_args));
  std::string              image = writeTempFile(std::string("wine-json-") + (is_windows ? "win" : "linux") + ".bin",
                                                 imageMake(spec));
  std::vector<std::string> args  = {"-m", "udp", "-p", sim.endpoint, "-f", image, "--json"};
  proc_result_t            res   = procRun(is_windows ? winArgv(args) : linuxArgv(args), RUN_TIMEOUT_MS);
  devsimStop(&sim);
  return res;
}

TEST_P(WineJson, SameEventsAsLinux)
{
  bool          is_failing = GetParam();
  proc_result_t win        = runDownload(true, is_failing);
  proc_result_t linux      = runDownload(false, is_failing);

  ASSERT_FALSE(win.timed_out);
  EXPECT_EQ(win.status, linux.status);
  EXPECT_EQ(win.status, is_failing ? 1 : 0);
  EXPECT_EQ(win.out.find('\r'), std::string::npos) << "an event line ends in CR LF";
  json_events_t events = jsonEvents(win.out);
  EXPECT_EQ(events.faults, "") << win.out;
  EXPECT_EQ(jsonStepTrail(events), jsonStepTrail(jsonEvents(linux.out)));
  nlohmann::json result = jsonResult(events);
  EXPECT_EQ(result["status"], win.status);
  EXPECT_EQ(result["step"], is_failing ? nlohmann::json("erase") : nlohmann::json(nullptr));
  EXPECT_EQ(result["err"], is_failing ? 0x0C : 0);
}

INSTANTIATE_TEST_SUITE_P(Run, WineJson, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "Failing" : "Good"; });

}  // namespace
