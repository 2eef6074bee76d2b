#include "bsp.h"

#include <atomic>
#include <csignal>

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
  uint32_t elapsed;

  if (ms == 0)
  {
    return;
  }
  // Sleeping the whole rest from a start read in whole milliseconds ends
  // at or after the deadline: one sleep, unless a signal cuts it short or
  // a test's clock runs apart from the real one.
  while ((elapsed = millis() - pre_time) < ms)
  {
    uint32_t left = ms - elapsed;
    if (bspWaitAbort(left < UINT32_MAX / 1000U ? left * 1000U : UINT32_MAX))
    {
      break;
    }
  }
}

bool bspWaitAbort(uint32_t timeout_us)
{
  if (bspIsAborted())
  {
    return true;
  }
  bspPortAbortWait(timeout_us);
  return bspIsAborted();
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

  // A second signal while the exit path runs does not change its status;
  // the handle is made ready once, by the first.
  if (abort_sig.compare_exchange_strong(none, sig > 0 ? sig : SIGINT))
  {
    bspPortAbortNotify();
  }
}

bool bspIsAborted(void)
{
  return abort_sig.load(std::memory_order_relaxed) != 0;
}

int bspAbortSignal(void)
{
  return abort_sig.load(std::memory_order_relaxed);
}

void bspWithdrawAbort(void)
{
  bspPortAbortReset();
  abort_sig.store(0);
}

void bspSetClockSource(bsp_clock_fn_t p_func)
{
  clock_source.store(p_func, std::memory_order_release);
}
