#include "bsp.h"

#include <errno.h>
#include <time.h>

uint64_t bspPortNanos(void)
{
  struct timespec ts;

  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ULL + (uint64_t)ts.tv_nsec;
}

void bspPortIdle(uint32_t us)
{
  struct timespec ts;

  ts.tv_sec  = us / 1000000U;
  ts.tv_nsec = (long)(us % 1000000U) * 1000L;
  // An interrupted sleep just returns early: callers re-check their deadline.
  nanosleep(&ts, nullptr);
}
