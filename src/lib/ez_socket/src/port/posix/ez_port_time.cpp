#include "../../ez_port.h"

#include <errno.h>
#include <time.h>

namespace ez {

uint64_t portNanos(void)
{
  struct timespec ts;

  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ULL + (uint64_t)ts.tv_nsec;
}

void portSleepMs(uint32_t time_ms)
{
  struct timespec ts;

  ts.tv_sec  = time_ms / 1000U;
  ts.tv_nsec = (long)(time_ms % 1000U) * 1000000L;
  // A signal cuts nanosleep short; the remainder is slept so the caller gets the whole time.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR)
  {
  }
}

}
