/*
 * Plays a serial device over a pseudo-terminal and inspects what a program leaves on its terminal.
 * ptyPairOpen fills the pair, the read and queue helpers use its master or slave, and ptyPairClose
 * ends it. The lock probe works from a path alone, and ttyFreshSettings opens a short-lived pair
 * of its own.
 */
#include "pty_pair.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <vector>

#include "test_clock.h"
#include "uart.h"

bool ptyPairOpen(pty_pair_t *p_pair)
{
  char name[128];

  if (openpty(&p_pair->master, &p_pair->slave, nullptr, nullptr, nullptr) != 0)
  {
    return false;
  }
  if (ttyname_r(p_pair->slave, name, sizeof(name)) != 0)
  {
    ptyPairClose(p_pair);
    return false;
  }
  p_pair->path = name;
  fcntl(p_pair->master, F_SETFD, FD_CLOEXEC);
  fcntl(p_pair->slave, F_SETFD, FD_CLOEXEC);
  fcntl(p_pair->master, F_SETFL, O_NONBLOCK);
  return true;
}

void ptyPairClose(pty_pair_t *p_pair)
{
  if (p_pair->master >= 0)
  {
    close(p_pair->master);
  }
  if (p_pair->slave >= 0)
  {
    close(p_pair->slave);
  }
  // Resetting both to -1 makes a second close do nothing.
  p_pair->master = -1;
  p_pair->slave  = -1;
}

std::string ptyReadMaster(const pty_pair_t *p_pair, size_t n, unsigned timeout_ms)
{
  std::string got;
  unsigned    start = nowMs();

  // Polls in slices of 10 ms to recheck the time limit. One read takes up to 4096 bytes, so the
  // result can be longer than n, or shorter after a timeout.
  while (got.size() < n && nowMs() - start < timeout_ms)
  {
    struct pollfd pfd = {p_pair->master, POLLIN, 0};
    if (poll(&pfd, 1, 10) > 0)
    {
      char    buf[4096];
      ssize_t r = read(p_pair->master, buf, sizeof(buf));
      if (r > 0)
      {
        got.append(buf, (size_t)r);
      }
    }
  }
  return got;
}

int ptyWaitQueued(const pty_pair_t *p_pair, int n, unsigned timeout_ms)
{
  unsigned start  = nowMs();
  int      queued = 0;

  while (true)
  {
    // Asks the slave how much input is waiting without consuming it, so the code under test still
    // reads it all.
    ioctl(p_pair->slave, FIONREAD, &queued);
    if (queued >= n || nowMs() - start >= timeout_ms)
    {
      return queued;
    }
    usleep(1000);
  }
}

void setUartPortName(uint8_t ch, const std::string &path)
{
  std::vector<char> buf(path.begin(), path.end());

  buf.push_back(0);
  uartSetPortName(ch, buf.data());
}

std::string portLockRefusal(const std::string &path)
{
  // O_NOCTTY keeps the port from becoming the test's controlling terminal, and O_NONBLOCK keeps
  // the open from waiting for a carrier.
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
  {
    return std::string("does not open: ") + strerror(errno);
  }
  bool locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
  // errno is saved first because close may change it; the close also drops a lock this probe
  // obtained.
  int  err    = errno;
  close(fd);
  return locked ? "" : std::string("the port is still locked: ") + strerror(err);
}

bool ttyFreshSettings(struct termios *p_tio)
{
  pty_pair_t pair;

  if (!ptyPairOpen(&pair))
  {
    return false;
  }
  bool ok = tcgetattr(pair.slave, p_tio) == 0;
  ptyPairClose(&pair);
  return ok;
}

bool ttySameSettings(const struct termios &a, const struct termios &b)
{
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         memcmp(a.c_cc, b.c_cc, sizeof(a.c_cc)) == 0;
}
