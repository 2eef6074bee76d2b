#ifndef SRC_AP_THREAD_CMD_DRIVER_CMD_UDP_H_
#define SRC_AP_THREAD_CMD_DRIVER_CMD_UDP_H_

#include "cmd.h"

#define CMD_UDP_DEFAULT_PORT 5000

bool cmdUdpInitDriver(cmd_driver_t *p_driver, const char *ip_addr, uint32_t port);

#endif
