#include "tty_probe.h"

// The kernel's termios2 clashes with glibc's <termios.h>: kept apart here.
#include <asm/termbits.h>
#include <sys/ioctl.h>

bool ttyGetSpeed(int fd, uint32_t *p_ispeed, uint32_t *p_ospeed)
{
  struct termios2 tio;

  if (ioctl(fd, TCGETS2, &tio) != 0)
  {
    return false;
  }
  *p_ispeed = tio.c_ispeed;
  *p_ospeed = tio.c_ospeed;
  return true;
}

int ttyGetExclusive(int fd)
{
  int excl = 0;

  if (ioctl(fd, TIOCGEXCL, &excl) != 0)
  {
    return -1;
  }
  return excl != 0 ? 1 : 0;
}
