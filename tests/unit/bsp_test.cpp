#include <gtest/gtest.h>

#include <atomic>

#include "bsp.h"

static std::atomic<uint32_t> fake_now{0};
static std::atomic<uint32_t> fake_reads{0};

// Advances one millisecond per reading.
static uint32_t fakeClock(void)
{
  fake_reads++;
  return fake_now++;
}

TEST(TimeBase, DelayPollsTheClockAcrossTheWrap)
{
  struct { uint32_t start; uint32_t ms; } cases[] = {{0, 0}, {0, 5}, {0xFFFFFFF0u, 40}, {0xFFFFFFFFu, 1}};
  for (const auto &c : cases)
  {
    fake_now = c.start;
    fake_reads = 0;
    bspSetMillisSource(fakeClock);
    delay(c.ms);
    bspSetMillisSource(nullptr);
    // One reading for the start, then one per elapsed millisecond.
    EXPECT_EQ(fake_reads.load(), c.ms == 0 ? 1u : c.ms + 1) << c.start << "+" << c.ms;
    EXPECT_EQ((uint32_t)(fake_now - c.start), fake_reads.load());
  }
}

TEST(TimeBase, RealClockIsMonotonicAndDelayWaits)
{
  uint32_t m0 = millis();
  uint32_t u0 = micros();
  delay(20);
  uint32_t dm = millis() - m0;
  uint32_t du = micros() - u0;
  EXPECT_GE(dm, 19u);
  EXPECT_LT(dm, 2000u);
  EXPECT_GE(du, 19000u);
}
