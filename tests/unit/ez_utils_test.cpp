#include <gtest/gtest.h>

#include <time.h>

#include "ez_utils.h"

namespace {

uint64_t threadCpuMs(void)
{
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

// delay sleeps for at least the time asked, without using the processor,
// and millis and micros count the same monotonic time.
TEST(EzUtils, DelaySleepsAndTheCountersAgree)
{
  uint32_t ms0  = ez::millis();
  uint32_t us0  = ez::micros();
  uint64_t cpu0 = threadCpuMs();

  ez::delay(200);

  uint32_t ms  = ez::millis() - ms0;
  uint32_t us  = ez::micros() - us0;
  uint64_t cpu = threadCpuMs() - cpu0;

  EXPECT_GE(ms, 200u);
  EXPECT_LT(ms, 10000u);
  EXPECT_GE(us, 200000u);
  EXPECT_NEAR((double)us / 1000.0, (double)ms, 5.0);
  EXPECT_LT(cpu, 100u) << "delay spun instead of sleeping";

  uint32_t last = ez::micros();
  for (int i = 0; i < 10000; i++)
  {
    uint32_t now = ez::micros();
    ASSERT_LT(now - last, 1000000u) << "went backwards";
    last = now;
  }
}

}
