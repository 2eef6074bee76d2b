#include "bsp.h"

#include <windows.h>
#include <mmsystem.h>

// The default timer tick is about 15.6 ms, far too coarse for the link's
// millisecond waits (Sleep and the COM port's 1 ms read time-out both round
// up to it); the process asks for 1 ms scheduling for as long as it runs.
static struct bsp_timer_period_t
{
  bool is_set;

  bsp_timer_period_t() : is_set(timeBeginPeriod(1) == TIMERR_NOERROR) {}
  ~bsp_timer_period_t()
  {
    if (is_set)
    {
      timeEndPeriod(1);
    }
  }
} bsp_timer_period;

uint64_t bspPortNanos(void)
{
  LARGE_INTEGER count;
  LARGE_INTEGER freq;

  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&freq);

  // Whole seconds and the remainder apart, so count * 1e9 cannot overflow
  // however long the counter has been running.
  uint64_t c = (uint64_t)count.QuadPart;
  uint64_t f = (uint64_t)freq.QuadPart;
  return (c / f) * 1000000000ULL + (c % f) * 1000000000ULL / f;
}

void bspPortIdle(uint32_t us)
{
  // Sleep counts whole milliseconds; a shorter idle still yields for one.
  Sleep(us < 1000U ? 1U : us / 1000U);
}
