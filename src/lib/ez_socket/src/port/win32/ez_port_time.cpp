#include "../../ez_port.h"

#include <windows.h>

namespace ez {

uint64_t portNanos(void)
{
  LARGE_INTEGER count;
  LARGE_INTEGER freq;

  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&freq);

  // Seconds and remainder apart, so the product cannot overflow.
  uint64_t c = (uint64_t)count.QuadPart;
  uint64_t f = (uint64_t)freq.QuadPart;
  return (c / f) * 1000000000ULL + (c % f) * 1000000000ULL / f;
}

void portSleepMs(uint32_t time_ms)
{
  Sleep(time_ms);
}

}
