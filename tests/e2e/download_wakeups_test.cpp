// The tool sleeps while a request is out and wakes for its answer: how
// often it wakes grows with the exchanges, not with how long a board takes
// to answer. The same download runs against a quick and a slow board at
// once; their counts of voluntary context switches must stay close.
#include <gtest/gtest.h>

#include "devsim.h"
#include "download_run.h"
#include "proc.h"

namespace {

struct wake_link_t
{
  const char   *name;
  devsim_link_t link;
};

// Every full run waits 3.5 s for the reboot; the slow board adds a second.
#define WAKE_RUN_TIMEOUT_MS 30000
// Answer delays of the two boards (every request, answered or not).
#define WAKE_QUICK_MS "2"
#define WAKE_SLOW_MS  "20"

struct wake_run_t
{
  devsim_t      sim;
  proc_t        tool;
  proc_result_t result;
  long          requests = -1;
};

bool wakeStart(wake_run_t *p_run, devsim_link_t link, const char *delay_ms, const std::string &file)
{
  if (!devsimStart(&p_run->sim, link, {"--answer-delay-ms", delay_ms}))
  {
    return false;
  }
  std::vector<std::string> argv = {loaderPath(), "-p", p_run->sim.endpoint, "-f", file};
  if (link == DEVSIM_UDP)
  {
    argv.insert(argv.begin() + 1, {"-m", "udp"});
  }
  proc_opts_t opts;
  opts.stdin_null = true;
  return procStart(&p_run->tool, argv, opts);
}

void wakeFinish(wake_run_t *p_run)
{
  p_run->result   = procWait(&p_run->tool, WAKE_RUN_TIMEOUT_MS);
  p_run->requests = devsimCount(devsimStop(&p_run->sim), "requests");
}

class DownloadWakeups : public ::testing::TestWithParam<wake_link_t>
{
};

TEST_P(DownloadWakeups, GrowWithTheExchangesNotWithTheAnswerDelay)
{
  const wake_link_t &p = GetParam();
  image_spec_t       spec;
  wake_run_t         quick, slow;

  spec.length      = 40 * 256;  // 40 blocks on serial, 10 over UDP
  std::string file = writeTempFile(std::string("fw-wake-") + p.name + ".bin", imageMake(spec));

  ASSERT_TRUE(wakeStart(&quick, p.link, WAKE_QUICK_MS, file));
  ASSERT_TRUE(wakeStart(&slow, p.link, WAKE_SLOW_MS, file));
  wakeFinish(&quick);
  wakeFinish(&slow);

  for (const wake_run_t *p_run : {&quick, &slow})
  {
    ASSERT_FALSE(p_run->result.timed_out);
    ASSERT_EQ(p_run->result.status, 0) << p_run->result.out << p_run->result.err;
    ASSERT_GT(p_run->requests, 0);
  }
  ASSERT_EQ(quick.requests, slow.requests);
  // A wait that wakes on a clock wakes about once a millisecond: some 18
  // more times an exchange on the slow board. One more an exchange is a
  // generous margin for a wait that wakes on the answer.
  EXPECT_LE(slow.result.wakeups, quick.result.wakeups + slow.requests)
    << "quick board: " << quick.result.wakeups << ", slow board: " << slow.result.wakeups << " wake-ups for "
    << slow.requests << " exchanges";
  // And the whole run, the 3.5 s wait for the reboot included, wakes a few
  // times an exchange at most: that wait is one sleep, not one a millisecond.
  EXPECT_LE(quick.result.wakeups, 4 * quick.requests + 50) << quick.requests << " exchanges";
}

// One row a link.
INSTANTIATE_TEST_SUITE_P(Links, DownloadWakeups,
                         ::testing::Values(wake_link_t{"serial", DEVSIM_PTY}, wake_link_t{"udp", DEVSIM_UDP}),
                         [](const ::testing::TestParamInfo<wake_link_t> &info) { return info.param.name; });

}  // namespace
