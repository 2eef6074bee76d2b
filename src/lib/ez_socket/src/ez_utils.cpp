/*
 * Derives both counters by dividing portNanos() in 64 bits before truncating to 32.
 */
#include "ez_utils.h"

#include "ez_port.h"

namespace ez {

void delay(uint32_t time_ms)
{
  portSleepMs(time_ms);
}

uint32_t millis(void)
{
  return (uint32_t)(portNanos() / 1000000ULL);
}

uint32_t micros(void)
{
  return (uint32_t)(portNanos() / 1000ULL);
}

}
