#include "uart_port.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "bsp.h"
#include "uart_port_linux.h"

// Line settings of each open port as the port had them, given back at close.
#define UART_PORT_SAVED_MAX 4

typedef struct
{
  int               fd;  // -1: free
  uart_linux_line_t line;
} uart_port_saved_t;

static uart_port_saved_t uart_port_saved[UART_PORT_SAVED_MAX] = {{-1, {}}, {-1, {}}, {-1, {}}, {-1, {}}};

bool uartPortMakePath(char *p_path, size_t size, const char *p_name)
{
  const char *p_prefix = (p_name[0] == '/') ? "" : "/dev/";
  int         len      = snprintf(p_path, size, "%s%s", p_prefix, p_name);

  return len >= 0 && (size_t)len < size;
}

// Only the controlling terminal answers with its session; any other
// terminal, or a device that is none, gives an error.
static bool uartPortIsOwnTerminal(int fd)
{
  pid_t sid = tcgetsid(fd);

  return sid >= 0 && sid == getsid(0);
}

// Keeps the settings the port had before the first change.
static void uartPortSave(int fd)
{
  for (uart_port_saved_t &slot : uart_port_saved)
  {
    if (slot.fd < 0)
    {
      if (uartPortLinuxGetLine(fd, &slot.line))
      {
        slot.fd = fd;
      }
      return;
    }
  }
}

// Gives the port its settings back. Bytes still waiting to go out (a device
// that stopped reading, an interrupted write) are dropped first, so they are
// not sent later at the restored rate.
static void uartPortRestore(int fd)
{
  for (uart_port_saved_t &slot : uart_port_saved)
  {
    if (slot.fd == fd)
    {
      tcflush(fd, TCOFLUSH);
      uartPortLinuxSetLine(fd, &slot.line);
      slot.fd = -1;
      return;
    }
  }
}

static bool uartPortFail(uart_port_err_t *p_err, uart_port_res_t res, const char *p_call, int err)
{
  p_err->res  = res;
  p_err->call = p_call;
  p_err->err  = err;
  return false;
}

// ENXIO and ENODEV: a device node whose hardware is gone.
static uart_port_res_t uartPortOpenRes(int err)
{
  switch (err)
  {
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return UART_PORT_ERR_MISSING;
    case EACCES:
    case EPERM:
      return UART_PORT_ERR_DENIED;
    default:
      return UART_PORT_ERR_OPEN;
  }
}

// Raw bytes, 8N1, no flow control of either kind, modem lines kept on close.
// 0 or an errno, with *p_call naming the call that failed.
static int uartPortSetLine(int fd, struct termios *p_tio, uint32_t baud, const char **p_call)
{
  if (baud == 0)
  {
    *p_call = "baud rate 0";
    return EINVAL;  // as a speed, 0 means "hang up"; refuse before touching the line
  }
  cfmakeraw(p_tio);
  p_tio->c_iflag &= ~(tcflag_t)(IXON | IXOFF | IXANY | INPCK);
  p_tio->c_cflag &= ~(tcflag_t)(CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL);
  p_tio->c_cflag |= CS8 | CLOCAL | CREAD;
  // Reads never wait in the kernel: every wait is a poll with a deadline.
  p_tio->c_cc[VMIN]  = 0;
  p_tio->c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, p_tio) != 0)
  {
    *p_call = "tcsetattr";
    return errno;
  }
  return uartPortLinuxSetBaud(fd, baud, p_call);
}

bool uartPortOpen(uart_handle_t *p_handle, const char *p_path, uint32_t baud, uart_port_err_t *p_err)
{
  struct termios tio;
  int            fd;
  int            err;

  // Non-blocking so that a modem line that is down cannot hold the open.
  fd = open(p_path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
  {
    return uartPortFail(p_err, uartPortOpenRes(errno), "open", errno);
  }
  // The user's own terminal (/dev/tty, or the one the tool was started on)
  // is no device: it would be left raw, and its keys taken for answers.
  if (uartPortIsOwnTerminal(fd))
  {
    close(fd);
    return uartPortFail(p_err, UART_PORT_ERR_OWN_TERMINAL, "open", ENOTTY);
  }
  // TIOCEXCL alone does not stop root and leaves a window between another
  // program's open and its ioctl; the advisory lock closes both gaps for
  // every program that honours it.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0)
  {
    err = errno;
    close(fd);
    return uartPortFail(p_err, err == EWOULDBLOCK ? UART_PORT_ERR_BUSY : UART_PORT_ERR_OPEN, "flock", err);
  }
  ioctl(fd, TIOCEXCL);

  if (tcgetattr(fd, &tio) != 0)
  {
    err = errno;
    uartPortClose(fd);
    return uartPortFail(p_err, UART_PORT_ERR_GET_STATE, "tcgetattr", err);
  }
  uartPortSave(fd);
  const char *p_call = nullptr;
  err                = uartPortSetLine(fd, &tio, baud, &p_call);
  if (err != 0)
  {
    uartPortClose(fd);
    return uartPortFail(p_err, UART_PORT_ERR_SET_STATE, p_call, err);
  }
  if (tcflush(fd, TCIOFLUSH) != 0)
  {
    err = errno;
    uartPortClose(fd);
    return uartPortFail(p_err, UART_PORT_ERR_SETUP, "tcflush", err);
  }

  // Pseudo-terminals and some adapters have no modem lines: results ignored.
  int bits = TIOCM_RTS;
  ioctl(fd, TIOCMBIS, &bits);
  bits = TIOCM_DTR;
  ioctl(fd, TIOCMBIS, &bits);
  uartPortLinuxLowLatency(fd);

  *p_handle  = fd;
  p_err->res = UART_PORT_OK;
  return true;
}

int uartPortSetLines(uart_handle_t handle, bool dtr, bool rts)
{
  int fd = (int)handle;
  int bits;

  // Both lines in one call: a reset circuit driven by the pair must not
  // see a state between the two.
  if (ioctl(fd, TIOCMGET, &bits) != 0)
  {
    return errno;
  }
  bits = (bits & ~(TIOCM_DTR | TIOCM_RTS)) | (dtr ? TIOCM_DTR : 0) | (rts ? TIOCM_RTS : 0);
  return ioctl(fd, TIOCMSET, &bits) == 0 ? 0 : errno;
}

void uartPortClose(uart_handle_t handle)
{
  int fd = (int)handle;

  uartPortRestore(fd);
  // The exclusive flag belongs to the device, not the descriptor: it would
  // outlive this close while any other descriptor keeps the device open.
  ioctl(fd, TIOCNXCL);
  uartPortLinuxRestoreLatency(fd);
  close(fd);
}

static struct timespec uartPortSpan(uint64_t ns)
{
  struct timespec ts;

  ts.tv_sec  = (time_t)(ns / 1000000000ULL);
  ts.tv_nsec = (long)(ns % 1000000000ULL);
  return ts;
}

int32_t uartPortRead(uart_handle_t handle, uint8_t *p_data, uint32_t length)
{
  int fd = (int)handle;

  for (int pass = 0; pass < 2; pass++)
  {
    // A raw line with VMIN 0 answers "nothing yet" with 0, not EAGAIN.
    ssize_t n = read(fd, p_data, length);
    if (n > 0)
    {
      return (int32_t)n;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR)
    {
      return -1;
    }
    // An empty read cannot tell a quiet line from a hung-up one (the other
    // end of a pty closed, an adapter unplugged), which polls ready at once
    // yet reads as empty: one more read takes what is left, then the line
    // counts as gone.
    struct pollfd   pfd = {fd, POLLIN, 0};
    struct timespec ts  = {0, 0};
    if (pass > 0 || ppoll(&pfd, 1, &ts, nullptr) <= 0)
    {
      break;
    }
    if ((pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 || (pfd.revents & POLLIN) == 0)
    {
      n = read(fd, p_data, length);
      return n > 0 ? (int32_t)n : -1;
    }
  }
  return 0;
}

bool uartPortWait(uart_handle_t handle, uint32_t wait_us)
{
  struct pollfd   pfd[2] = {{(int)handle, POLLIN, 0}, {(int)bspAbortHandle(), POLLIN, 0}};
  struct timespec ts     = uartPortSpan((uint64_t)wait_us * 1000ULL);

  // A hung-up line polls ready too: the read that follows tells it.
  return ppoll(pfd, 2, &ts, nullptr) > 0 && pfd[0].revents != 0;
}

int32_t uartPortWrite(uart_handle_t handle, const uint8_t *p_data, uint32_t length, uint32_t wait_ms)
{
  int     fd = (int)handle;
  ssize_t n  = write(fd, p_data, length);

  if (n >= 0)
  {
    return (int32_t)n;
  }
  if (errno != EAGAIN && errno != EINTR)
  {
    return -1;
  }

  // The stall ends early on an interrupt request too.
  struct pollfd pfd[2] = {{fd, POLLOUT, 0}, {(int)bspAbortHandle(), POLLIN, 0}};
  int           ret    = poll(pfd, 2, (int)wait_ms);
  if (ret < 0 && errno != EINTR)
  {
    return -1;
  }
  if (ret <= 0 || (pfd[0].revents & POLLOUT) == 0)
  {
    return (ret > 0 && (pfd[0].revents & (POLLERR | POLLNVAL)) != 0) ? -1 : 0;
  }
  n = write(fd, p_data, length);
  if (n >= 0)
  {
    return (int32_t)n;
  }
  return (errno == EAGAIN || errno == EINTR) ? 0 : -1;
}

uint32_t uartPortDiscard(uart_handle_t handle)
{
  int     fd = (int)handle;
  uint8_t buf[256];

  // The flush drops the kernel's queue; bytes the line delivers meanwhile
  // are read off here so nothing received before the call survives it.
  tcflush(fd, TCIFLUSH);
  ssize_t n = read(fd, buf, sizeof(buf));
  return n > 0 ? (uint32_t)n : 0;
}

uint32_t uartPortPending(uart_handle_t handle)
{
  int count = 0;

  if (ioctl((int)handle, FIONREAD, &count) != 0 || count < 0)
  {
    return 0;
  }
  return (uint32_t)count;
}

// Whether the user is in the group by the group database, which a login
// reads once: a user added since is not in this process's groups yet.
static bool uartPortUserInGroup(gid_t gid, const char **pp_user)
{
  struct passwd *p_pw = getpwuid(geteuid());
  gid_t          groups[256];
  int            count = (int)(sizeof(groups) / sizeof(groups[0]));

  *pp_user = p_pw != nullptr ? p_pw->pw_name : "$USER";
  if (p_pw == nullptr || getgrouplist(p_pw->pw_name, p_pw->pw_gid, groups, &count) < 0)
  {
    return false;
  }
  for (int i = 0; i < count; i++)
  {
    if (groups[i] == gid)
    {
      return true;
    }
  }
  return false;
}

bool uartPortAccessHint(const char *p_path, char *p_hint, size_t size)
{
  struct stat   st;
  struct group *p_gr;
  const char   *p_user;
  char          group[64];

  if (stat(p_path, &st) != 0)
  {
    return false;
  }
  // A device that only its owner may use has no group to join.
  if (st.st_gid == 0 || (st.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP))
  {
    snprintf(p_hint, size, "%s may be opened by its owner only (mode %03o): ask for a udev rule that gives it to a group of yours",
             p_path, (unsigned)(st.st_mode & 0777));
    return true;
  }
  p_gr = getgrgid(st.st_gid);
  if (p_gr != nullptr)
  {
    snprintf(group, sizeof(group), "%s", p_gr->gr_name);
  }
  else
  {
    snprintf(group, sizeof(group), "%u", (unsigned)st.st_gid);
  }
  if (uartPortUserInGroup(st.st_gid, &p_user))
  {
    snprintf(p_hint, size, "%s may be opened by the group %s, which %s joined after this login: log in again (or run: newgrp %s)",
             p_path, group, p_user, group);
  }
  else
  {
    snprintf(p_hint, size, "%s may be opened by the group %s: join it with: sudo usermod -aG %s %s, then log in again",
             p_path, group, group, p_user);
  }
  return true;
}

const char *uartPortErrorText(int err)
{
  return strerror(err);
}
