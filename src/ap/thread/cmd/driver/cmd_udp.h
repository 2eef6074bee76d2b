#ifndef SRC_AP_THREAD_CMD_DRIVER_CMD_UDP_H_
#define SRC_AP_THREAD_CMD_DRIVER_CMD_UDP_H_

#include "cmd.h"

#define CMD_UDP_DEFAULT_PORT 5000

// ioctl codes. CMD_UDP_CTL_SHOW_IP prints the device's address;
// CMD_UDP_CTL_AWAKE_WAIT (p_data: bool) lets available() wait awake for an
// answer the device gives within a quarter millisecond, as an exchange-bound
// caller wants. Off after open: a paced caller sleeps while it waits.
// CMD_UDP_CTL_GET_PEER (p_data: char[length], CMD_UDP_PEER_MAX will do)
// gives "ADDR:PORT" of the device whose datagrams were taken; false while
// none came since open. It stays readable after close.
#define CMD_UDP_CTL_SHOW_IP    0
#define CMD_UDP_CTL_AWAKE_WAIT 1
#define CMD_UDP_CTL_GET_PEER   2

#define CMD_UDP_PEER_MAX       40

bool cmdUdpInitDriver(cmd_driver_t *p_driver, const char *ip_addr, uint32_t port);

#endif
