#include "bsp.h"

#include <windows.h>
#include <mmsystem.h>

#include <mutex>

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
  static std::once_flag period_once;

  // The default timer tick is about 15.6 ms, far too coarse for the link's
  // millisecond waits; ask once for 1 ms scheduling for this process.
  std::call_once(period_once, []() { timeBeginPeriod(1); });
  Sleep(us < 1000U ? 1U : us / 1000U);
}
