// Linux only: termios2 and the serial driver's flags, kept out of the
// files that include glibc's <termios.h> (see uart_port_linux.h).
#include "uart_port_linux.h"

#include <asm/termbits.h>
#include <errno.h>
#include <string.h>
#include <linux/serial.h>
#include <sys/ioctl.h>

typedef struct
{
  uint32_t baud;
  tcflag_t code;
} uart_speed_t;

// The low-latency flag belongs to the device, not to the descriptor: it
// outlives the close, and on FTDI adapters it holds the latency timer at
// 1 ms for every later user. Set only when the port did not have it, so
// the close clears it again.
typedef struct
{
  bool is_set;
  int  fd;
} uart_low_latency_t;

static uart_low_latency_t uart_low_latency;

// Standard rates keep their own code so other tools (stty) read them back as usual.
// clang-format off
static const uart_speed_t uart_speed_tbl[] = {
  {50, B50},           {75, B75},           {110, B110},         {134, B134},
  {150, B150},         {200, B200},         {300, B300},         {600, B600},
  {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
  {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
  {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
  {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
  {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
  {3500000, B3500000}, {4000000, B4000000},
};
// clang-format on

static tcflag_t uartSpeedCode(uint32_t baud)
{
  for (const uart_speed_t &speed : uart_speed_tbl)
  {
    if (speed.baud == baud)
    {
      return speed.code;
    }
  }
  return BOTHER;
}

int uartPortLinuxSetBaud(int fd, uint32_t baud, const char **p_call)
{
  struct termios2 tio;

  if (baud == 0)
  {
    *p_call = "baud rate 0";
    return EINVAL;  // B0 would mean "hang up", not a speed
  }
  *p_call = "ioctl(TCGETS2)";
  if (ioctl(fd, TCGETS2, &tio) != 0)
  {
    return errno;
  }
  // Input speed code B0 makes the input speed follow the output speed.
  tio.c_cflag &= ~(tcflag_t)(CBAUD | (CBAUD << IBSHIFT));
  tio.c_cflag |= uartSpeedCode(baud);
  tio.c_ispeed = baud;
  tio.c_ospeed = baud;
  *p_call      = "ioctl(TCSETS2)";
  if (ioctl(fd, TCSETS2, &tio) != 0)
  {
    return errno;
  }

  // A driver answers a rate it cannot make with the nearest one it can;
  // more than 3 % off, the two ends would not understand each other.
  *p_call = "ioctl(TCGETS2)";
  if (ioctl(fd, TCGETS2, &tio) != 0)
  {
    return errno;
  }
  uint32_t diff = tio.c_ospeed > baud ? tio.c_ospeed - baud : baud - tio.c_ospeed;
  if (diff > baud / 33)
  {
    *p_call = "rate read back";
    return EINVAL;
  }
  return 0;
}

void uartPortLinuxRestoreLatency(int fd)
{
  struct serial_struct ss;

  if (!uart_low_latency.is_set || uart_low_latency.fd != fd)
  {
    return;
  }
  uart_low_latency.is_set = false;
  if (ioctl(fd, TIOCGSERIAL, &ss) == 0)
  {
    ss.flags &= ~ASYNC_LOW_LATENCY;
    ioctl(fd, TIOCSSERIAL, &ss);
  }
}

void uartPortLinuxLowLatency(int fd)
{
  struct serial_struct ss;

  // Only real UART drivers know this; ptys and some adapters refuse it.
  if (ioctl(fd, TIOCGSERIAL, &ss) != 0 || (ss.flags & ASYNC_LOW_LATENCY) != 0)
  {
    return;
  }
  ss.flags |= ASYNC_LOW_LATENCY;
  if (ioctl(fd, TIOCSSERIAL, &ss) == 0)
  {
    uart_low_latency.is_set = true;
    uart_low_latency.fd     = fd;
  }
}

static_assert(sizeof(struct termios2) <= sizeof(uart_linux_line_t), "the kernel's record fits");

bool uartPortLinuxGetLine(int fd, uart_linux_line_t *p_line)
{
  struct termios2 tio;

  if (ioctl(fd, TCGETS2, &tio) != 0)
  {
    return false;
  }
  memset(p_line, 0, sizeof(*p_line));
  memcpy(p_line->words, &tio, sizeof(tio));
  return true;
}

bool uartPortLinuxSetLine(int fd, const uart_linux_line_t *p_line)
{
  struct termios2 tio;

  memcpy(&tio, p_line->words, sizeof(tio));
  return ioctl(fd, TCSETS2, &tio) == 0;
}
