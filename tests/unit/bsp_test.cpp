#include <gtest/gtest.h>

#include <atomic>

#include "bsp.h"

static std::atomic<uint32_t> fake_now{0};
static std::atomic<uint32_t> fake_reads{0};

// Advances one millisecond per reading.
static uint64_t fakeClock(void)
{
  fake_reads++;
  return (uint64_t)(fake_now++) * 1000U;
}

TEST(TimeBase, DelayPollsTheClockAcrossTheWrap)
{
  // clang-format off
  struct { uint32_t start; uint32_t ms; } cases[] = {{0, 0}, {0, 5}, {0xFFFFFFF0u, 40}, {0xFFFFFFFFu, 1}};
  // clang-format on
  for (const auto &c : cases)
  {
    fake_now   = c.start;
    fake_reads = 0;
    bspSetClockSource(fakeClock);
    delay(c.ms);
    bspSetClockSource(nullptr);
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

static std::atomic<uint64_t> fake_us{0};

static uint64_t fakeMicros(void) { return fake_us.load(); }

// millis() and micros() are two views of one source, each with its own
// 32-bit wrap: a source faked for one moves the other.
TEST(TimeBase, MillisAndMicrosReadTheOneSource)
{
  // clang-format off
  struct { uint64_t us; uint32_t ms; uint32_t micro; } cases[] = {
      {0, 0, 0},
      {1999, 1, 1999},
      {0xFFFFFFFFull, 4294967, 0xFFFFFFFFu},        // micros() wraps here
      {0x100000000ull + 5, 4294967, 5},
      {4294967295999ull, 0xFFFFFFFFu, 0xFFFFFFFFu}, // last millisecond before millis() wraps
      {4294967296000ull, 0, 0},
  };
  // clang-format on
  bspSetClockSource(fakeMicros);
  for (const auto &c : cases)
  {
    fake_us = c.us;
    EXPECT_EQ(millis(), c.ms) << c.us;
    EXPECT_EQ(micros(), c.micro) << c.us;
  }
  bspSetClockSource(nullptr);
  uint32_t ms      = millis();
  uint32_t port_ms = (uint32_t)(bspPortNanos() / 1000000ULL);
  EXPECT_LE(port_ms - ms, 1u);  // the real clock again
}
