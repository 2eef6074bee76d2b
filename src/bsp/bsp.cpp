#include "bsp.h"

#include <atomic>
#include <csignal>

// Longest sleep of one delay() step; bounds how late an interrupt is seen.
#define BSP_DELAY_SLICE_MS 1

static std::atomic<int>            abort_sig{0};
static std::atomic<bsp_clock_fn_t> clock_source{nullptr};

// Taken while the program loads, before main: the origin of a run's times.
static const uint64_t bsp_start_ns = bspPortNanos();

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler stores this value");

void bspInit(void)
{
}

// Microseconds of the one clock, 64 bits wide so millis() keeps its own
// 32-bit wrap rather than that of micros().
static uint64_t bspClockMicros(void)
{
  bsp_clock_fn_t p_func = clock_source.load(std::memory_order_acquire);
  if (p_func != nullptr)
  {
    return p_func();
  }
  return bspPortNanos() / 1000ULL;
}

uint32_t millis(void)
{
  return (uint32_t)(bspClockMicros() / 1000ULL);
}

uint32_t micros(void)
{
  return (uint32_t)bspClockMicros();
}

void delay(uint32_t ms)
{
  uint32_t pre_time = millis();

  if (ms == 0)
  {
    return;
  }
  // Polls the clock like a busy wait, but sleeps between polls (at most
  // BSP_DELAY_SLICE_MS, half a millisecond near the end so the wait ends on
  // time), so a long wait costs no processor time. An interrupt request is
  // seen within one slice and cuts the wait short.
  uint32_t elapsed;
  while ((elapsed = millis() - pre_time) < ms)
  {
    if (bspIsAborted())
    {
      break;
    }
    uint32_t left = ms - elapsed;
    bspPortIdle(left > 1 ? (left - 1 < BSP_DELAY_SLICE_MS ? left - 1 : BSP_DELAY_SLICE_MS) * 1000 : 500);
  }
}

uint64_t bspRunNanos(void)
{
  return bspPortNanos() - bsp_start_ns;
}

void bspRequestAbort(void)
{
  bspRequestAbortBySignal(SIGINT);
}

void bspRequestAbortBySignal(int sig)
{
  int none = 0;

  // A second signal while the exit path runs does not change its status.
  abort_sig.compare_exchange_strong(none, sig > 0 ? sig : SIGINT);
}

bool bspIsAborted(void)
{
  return abort_sig.load(std::memory_order_relaxed) != 0;
}

int bspAbortSignal(void)
{
  return abort_sig.load(std::memory_order_relaxed);
}

void bspSetClockSource(bsp_clock_fn_t p_func)
{
  clock_source.store(p_func, std::memory_order_release);
}
