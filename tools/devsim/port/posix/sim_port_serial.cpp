#include "sim_port.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <termios.h>
#include <unistd.h>

#include "sim_os.h"

// Sleeps until somebody opens the pty's slave again (or a stop request).
static void simSerialAwaitPeer(sim_port_t *p_port)
{
  uint8_t       events[1024];
  struct pollfd pfd = {p_port->fd, POLLIN, 0};

  if (p_port->watch_fd < 0)
  {
    simOsSleepMs(5);
    return;
  }
  // Opens already told are stale; the master's hang-up says whether one
  // came since.
  while (read(p_port->watch_fd, events, sizeof(events)) > 0)
  {
  }
  if (poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLHUP) == 0)
  {
    return;
  }
  simPortWait(p_port->watch_fd, SIM_PORT_WAIT_FOREVER);
}

static int32_t simSerialRecv(sim_port_t *p_port, uint8_t *p_buf, uint32_t max, uint32_t wait_us)
{
  if (!simPortWait(p_port->fd, wait_us))
  {
    return 0;
  }
  ssize_t n = read(p_port->fd, p_buf, max);
  if (n > 0)
  {
    p_port->hung_up = false;
    return (int32_t)n;
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR))
  {
    return 0;
  }
  if (n < 0 && errno == EIO && p_port->is_pty)
  {
    // A pty master reads EIO while no one holds the slave open: the tool
    // has closed the port and may open it again, so idle instead of ending.
    p_port->hung_up = true;
    simSerialAwaitPeer(p_port);
    return 0;
  }
  return -1;
}

static bool simSerialSend(sim_port_t *p_port, const uint8_t *p_data, uint32_t length)
{
  uint32_t done = 0;

  p_port->last_send_us = simOsNowUs();
  while (done < length)
  {
    ssize_t n = write(p_port->fd, p_data + done, length - done);
    if (n > 0)
    {
      done += (uint32_t)n;
      continue;
    }
    if (n < 0 && errno == EINTR)
    {
      continue;
    }
    if (n < 0 && errno == EAGAIN)
    {
      struct pollfd pfd = {p_port->fd, POLLOUT, 0};
      if (poll(&pfd, 1, 100) <= 0 || simOsStopRequested())
      {
        return false;
      }
      continue;
    }
    return false;
  }
  return true;
}

static void simSerialClose(sim_port_t *p_port)
{
  if (p_port->fd >= 0)
  {
    // Closing a pty master throws away what the slave has not read yet, and
    // there is no way to see that from this side: give the last answer a
    // moment to be taken before the line drops.
    if (p_port->is_pty && simOsNowUs() - p_port->last_send_us < 200000)
    {
      simOsSleepUs(200000);
    }
    close(p_port->fd);
    p_port->fd = -1;
  }
  if (p_port->watch_fd >= 0)
  {
    close(p_port->watch_fd);
    p_port->watch_fd = -1;
  }
}

static void simSerialBind(sim_port_t *p_port, int fd)
{
  p_port->fd        = fd;
  p_port->watch_fd  = -1;
  p_port->is_packet = false;
  p_port->send_unit = 0;
  p_port->is_pty    = false;
  p_port->has_peer  = true;
  p_port->hung_up   = false;
  p_port->recv      = simSerialRecv;
  p_port->send      = simSerialSend;
  p_port->close     = simSerialClose;
}

static bool simSerialSetRaw(int fd, speed_t speed)
{
  struct termios tio;

  if (tcgetattr(fd, &tio) != 0)
  {
    fprintf(stderr, "devsim: tcgetattr() failed: %s\n", strerror(errno));
    return false;
  }
  cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cc[VMIN]  = 0;
  tio.c_cc[VTIME] = 0;
  if (speed != 0)
  {
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
  }
  if (tcsetattr(fd, TCSANOW, &tio) != 0)
  {
    fprintf(stderr, "devsim: tcsetattr() failed: %s\n", strerror(errno));
    return false;
  }
  return true;
}

bool simPortOpenPty(sim_port_t *p_port)
{
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);

  if (master < 0)
  {
    fprintf(stderr, "devsim: posix_openpt() failed: %s\n", strerror(errno));
    return false;
  }
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname(master) == nullptr)
  {
    fprintf(stderr, "devsim: pty set-up failed: %s\n", strerror(errno));
    close(master);
    return false;
  }
  snprintf(p_port->name, sizeof(p_port->name), "%s", ptsname(master));

  // The line discipline lives on the slave side: make it raw once, so bytes
  // pass unchanged even before the tool sets its own modes. No slave fd is
  // held afterwards, so the tool's exclusive lock ends when it closes.
  int slave = open(p_port->name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0 || !simSerialSetRaw(slave, 0))
  {
    fprintf(stderr, "devsim: open(%s) failed: %s\n", p_port->name, strerror(errno));
    if (slave >= 0)
    {
      close(slave);
    }
    close(master);
    return false;
  }
  close(slave);
  simSerialBind(p_port, master);
  p_port->is_pty = true;
  // Without the watch a hung-up line is looked at every few milliseconds.
  p_port->watch_fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (p_port->watch_fd >= 0 && inotify_add_watch(p_port->watch_fd, p_port->name, IN_OPEN) < 0)
  {
    close(p_port->watch_fd);
    p_port->watch_fd = -1;
  }
  return true;
}

static speed_t simSerialSpeed(uint32_t baud)
{
  // clang-format off
  switch (baud)
  {
    case 9600:    return B9600;
    case 19200:   return B19200;
    case 38400:   return B38400;
    case 57600:   return B57600;
    case 115200:  return B115200;
    case 230400:  return B230400;
    case 460800:  return B460800;
    case 921600:  return B921600;
    default:      return 0;
  }
  // clang-format on
}

bool simPortOpenTty(sim_port_t *p_port, const char *path, uint32_t baud)
{
  int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);

  if (fd < 0)
  {
    fprintf(stderr, "devsim: open(%s) failed: %s\n", path, strerror(errno));
    return false;
  }
  if (!simSerialSetRaw(fd, simSerialSpeed(baud)))
  {
    close(fd);
    return false;
  }
  snprintf(p_port->name, sizeof(p_port->name), "%s", path);
  simSerialBind(p_port, fd);
  return true;
}
