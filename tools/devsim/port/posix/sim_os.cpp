#include "sim_os.h"

#include <signal.h>
#include <string.h>
#include <sys/prctl.h>

#include <atomic>

#include "bsp.h"

static std::atomic<bool> stop_req{false};

static void simOsOnSignal(int sig)
{
  (void)sig;
  stop_req.store(true);
}

void simOsInit(void)
{
  struct sigaction sa;

  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = simOsOnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  // A peer that vanishes must show up as a write error, not kill us.
  signal(SIGPIPE, SIG_IGN);
  // A paced line releases bytes at exact times: wake-ups may not be
  // rounded up by the default 50 us slack.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

bool simOsStopRequested(void)
{
  return stop_req.load();
}

void simOsRequestStop(void)
{
  stop_req.store(true);
}

uint64_t simOsNowUs(void)
{
  return bspPortNanos() / 1000ULL;
}

void simOsSleepUs(uint32_t us)
{
  bspPortIdle(us);
}

bool simOsSleepMs(uint32_t ms)
{
  uint64_t end = simOsNowUs() + (uint64_t)ms * 1000ULL;

  // Sliced so a stop request is seen within a few milliseconds.
  while (!simOsStopRequested())
  {
    uint64_t now = simOsNowUs();
    if (now >= end)
    {
      return true;
    }
    uint64_t left = end - now;
    bspPortIdle((uint32_t)(left > 5000 ? 5000 : left));
  }
  return false;
}
