#include "bsp.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

// The interrupt request as a pipe: the signal handler writes one byte and
// nobody reads it, so the read end polls readable from then on and every
// wait that watches it ends. -1 until the pipe is made, while the program
// loads, before any handler can be installed.
static int abort_fds[2] = {-1, -1};

static struct bsp_abort_pipe_t
{
  bsp_abort_pipe_t()
  {
    int fds[2];

    // Not inherited by a child, and never blocking the handler's write.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0)
    {
      abort_fds[0] = fds[0];
      abort_fds[1] = fds[1];
    }
  }
} bsp_abort_pipe;

intptr_t bspAbortHandle(void)
{
  return (intptr_t)abort_fds[0];
}

void bspPortAbortNotify(void)
{
  int  saved = errno;
  char byte  = 1;

  if (abort_fds[1] >= 0)
  {
    ssize_t ret = write(abort_fds[1], &byte, 1);
    (void)ret;  // a full pipe is ready already
  }
  errno = saved;
}

void bspPortAbortWait(uint32_t us)
{
  struct pollfd   pfd = {abort_fds[0], POLLIN, 0};
  struct timespec ts;

  ts.tv_sec  = us / 1000000U;
  ts.tv_nsec = (long)(us % 1000000U) * 1000L;
  // A descriptor of -1 is skipped: a plain sleep. EINTR returns early.
  ppoll(&pfd, 1, &ts, nullptr);
}

void bspPortAbortReset(void)
{
  char buf[64];

  // Non-blocking: ends once the pipe is empty.
  while (abort_fds[0] >= 0 && read(abort_fds[0], buf, sizeof(buf)) > 0)
  {
  }
}
