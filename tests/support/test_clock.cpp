/*
 * Reads the steady clock as milliseconds cut to unsigned, which wraps around.
 */
#include "test_clock.h"

#include <chrono>

unsigned nowMs(void)
{
  auto since = std::chrono::steady_clock::now().time_since_epoch();
  return (unsigned)std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}
