/*
 * Waits on a descriptor and the stop pipe together; hang-ups and errors also return true, a lone
 * stop request false.
 */
#include "sim_port.h"

#include <poll.h>

#include "sim_os.h"

bool simPortWait(int fd, uint32_t wait_us)
{
  struct pollfd   pfd[2] = {{fd, POLLIN, 0}, {(int)simOsStopHandle(), POLLIN, 0}};
  struct timespec ts     = {(time_t)(wait_us / 1000000U), (long)(wait_us % 1000000U) * 1000L};

  if (ppoll(pfd, 2, wait_us == SIM_PORT_WAIT_FOREVER ? nullptr : &ts, nullptr) <= 0)
  {
    return false;
  }
  return pfd[0].revents != 0;
}
