#ifndef SRC_AP_THREAD_CMD_DRIVER_CMD_UDP_H_
#define SRC_AP_THREAD_CMD_DRIVER_CMD_UDP_H_

#include "ap_addr.h"
#include "cmd.h"
#include "cmd_udp_boards.h"

#define CMD_UDP_DEFAULT_PORT AP_ADDR_DEFAULT_PORT

// ioctl codes. CMD_UDP_CTL_SHOW_IP prints the device's address;
// CMD_UDP_CTL_AWAKE_WAIT (p_data: bool) lets wait() wait awake for an
// answer the device gives within a quarter millisecond, as an exchange-bound
// caller wants. Off after open: a paced caller sleeps while it waits.
// CMD_UDP_CTL_GET_PEER (p_data: char[length], CMD_UDP_PEER_MAX will do)
// gives "ADDR:PORT" of the device whose datagrams were taken; false while
// none came since open. It stays readable after close.
// CMD_UDP_CTL_GET_BOARDS (p_data: cmd_udp_boards_t) gives the devices
// that answered a broadcast within its window, the first one first; count
// 0 before the window was held.
#define CMD_UDP_CTL_SHOW_IP    0
#define CMD_UDP_CTL_AWAKE_WAIT 1
#define CMD_UDP_CTL_GET_PEER   2
#define CMD_UDP_CTL_GET_BOARDS 3

#define CMD_UDP_PEER_MAX 40

// A broadcast's window: after the first device answered, answers are
// listened for this long before anything more is sent (CMD_CTL_PEERS).
#define CMD_UDP_WINDOW_MS 300

// Binds the driver to the address record (a BOARD or a BROADCAST). Any other
// record gives false, and a link whose open fails with the reason on
// standard error: a refused address never turns into a broadcast.
bool cmdUdpInitDriverAddr(cmd_driver_t *p_driver, const ap_addr_t *p_addr);

// How long a broadcast listens on after its first answer (window_ms above
// 0); nothing for a driver bound to one board, which has no window.
void cmdUdpSetWindow(cmd_driver_t *p_driver, uint32_t window_ms);

// The same for an address text ("A.B.C.D", "A.B.C.D:PORT", a host name,
// "udp..." or nullptr for the broadcast), read by apAddrClassify; port is
// used when the text names none.
bool cmdUdpInitDriver(cmd_driver_t *p_driver, const char *ip_addr, uint32_t port);

#endif
