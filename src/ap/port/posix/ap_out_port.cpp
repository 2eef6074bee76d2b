/*
 * Handles standard output: tells whether it is a terminal and how wide, moves it to a private
 * descriptor with /dev/null in its place, and writes buffers out whole.
 */
#include "ap_out_port.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

bool apOutPortIsTerminal(void)
{
  return isatty(STDOUT_FILENO) == 1;
}

uint32_t apOutPortColumns(void)
{
  struct winsize ws = {};

  return ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 ? ws.ws_col : 0;
}

int apOutPortTake(void)
{
  // Asking for 3 or higher keeps the copy off the standard descriptors.
  int out  = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);

  if (out < 0 || null < 0 || dup2(null, STDOUT_FILENO) < 0)
  {
    int err = errno;
    if (out >= 0)
    {
      close(out);
    }
    if (null >= 0)
    {
      close(null);
    }
    errno = err;
    return -1;
  }
  close(null);
  return out;
}

bool apOutPortWrite(int fd, const char *p_data, size_t length)
{
  while (length > 0)
  {
    ssize_t n = write(fd, p_data, length);

    if (n < 0 && errno == EINTR)
    {
      continue;
    }
    if (n <= 0)
    {
      return false;
    }
    // A short write is normal for pipes, so continue with the rest.
    p_data += n;
    length -= (size_t)n;
  }
  return true;
}
