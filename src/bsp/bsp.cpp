#include "bsp.h"

#include <atomic>

static std::atomic<bool> abort_req{false};
static std::atomic<bsp_clock_fn_t> millis_source{nullptr};

static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler stores this flag");

void bspInit(void)
{
}

uint32_t millis(void)
{
  bsp_clock_fn_t p_func = millis_source.load(std::memory_order_acquire);
  if (p_func != nullptr)
  {
    return p_func();
  }
  return (uint32_t)(bspPortNanos() / 1000000ULL);
}

uint32_t micros(void)
{
  return (uint32_t)(bspPortNanos() / 1000ULL);
}

void delay(uint32_t ms)
{
  uint32_t pre_time = millis();

  if (ms == 0)
  {
    return;
  }
  // Polls the clock like a busy wait, but idles between polls so a long
  // wait costs no processor time; an interrupt request cuts it short.
  while (millis() - pre_time < ms)
  {
    if (bspIsAborted())
    {
      break;
    }
    bspPortIdle(500);
  }
}

void bspRequestAbort(void)
{
  abort_req.store(true);
}

bool bspIsAborted(void)
{
  return abort_req.load(std::memory_order_relaxed);
}

void bspSetMillisSource(bsp_clock_fn_t p_func)
{
  millis_source.store(p_func, std::memory_order_release);
}
