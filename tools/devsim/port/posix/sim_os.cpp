#include "sim_os.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>

#include "bsp.h"

static std::atomic<bool> stop_req{false};
static std::atomic<int>  reset_req{SIM_OS_RESET_NONE};
// Written once per request and never read: every wait polls its read end.
static int               stop_pipe[2] = {-1, -1};

static void simOsMarkStop(void)
{
  int  saved = errno;
  char b     = 1;

  stop_req.store(true);
  if (stop_pipe[1] >= 0 && write(stop_pipe[1], &b, 1) < 0)
  {
    // Full already: the read end is ready, which is all a wait needs.
  }
  errno = saved;
}

static void simOsOnSignal(int sig)
{
  (void)sig;
  simOsMarkStop();
}

void simOsInit(void)
{
  struct sigaction sa;

  if (pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
  {
    stop_pipe[0] = stop_pipe[1] = -1;
  }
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

static void simOsOnReset(int sig)
{
  reset_req.store(sig == SIGUSR1 ? SIM_OS_RESET_BOOTLOADER : SIM_OS_RESET_FIRMWARE);
}

void simOsWatchReset(void)
{
  struct sigaction sa;

  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = simOsOnReset;
  sigemptyset(&sa.sa_mask);
  // A reset comes while the board waits for a request: the wait goes on.
  sa.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &sa, nullptr);
  sigaction(SIGUSR2, &sa, nullptr);
}

sim_os_reset_t simOsTakeReset(void)
{
  return (sim_os_reset_t)reset_req.exchange(SIM_OS_RESET_NONE);
}

bool simOsStopRequested(void)
{
  return stop_req.load();
}

void simOsRequestStop(void)
{
  simOsMarkStop();
}

intptr_t simOsStopHandle(void)
{
  return stop_pipe[0];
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
  uint64_t      end = simOsNowUs() + (uint64_t)ms * 1000ULL;
  struct pollfd pfd = {stop_pipe[0], POLLIN, 0};

  // One sleep that a stop request ends at once.
  while (!simOsStopRequested())
  {
    uint64_t now = simOsNowUs();
    if (now >= end)
    {
      return true;
    }
    uint64_t        left = end - now;
    struct timespec ts   = {(time_t)(left / 1000000U), (long)(left % 1000000U) * 1000L};
    ppoll(&pfd, 1, &ts, nullptr);
  }
  return false;
}
