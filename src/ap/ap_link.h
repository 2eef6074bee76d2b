#ifndef SRC_AP_AP_LINK_H_
#define SRC_AP_AP_LINK_H_

#include "ap_def.h"
#include "boot.h"

// The bootloader link of a job that drives one board (a download, or a job
// that looks at a board): opened over the serial port or UDP as the options
// say, and the transport's own controls, asked of whichever link is open
// (the serial driver answers none of them). Main thread only.

// Opens the link (and notes it in the run report); false when it did not
// open (the transport has said why).
bool apLinkOpen(const arg_option_t *p_opt);

// A control of the transport (cmd_udp.h); nothing for one that has none.
void apLinkCtl(uint32_t ctl, void *p_data, uint32_t length);

// Read info, up to 3 attempts of timeout ms each; the last attempt's code.
uint16_t apLinkReadInfo(boot_info_t *p_info, uint32_t timeout);

// "ADDR:PORT" of the UDP device whose answers were taken, into p_peer
// (CMD_UDP_PEER_MAX will do); false over serial or when none answered.
bool apLinkPeer(char *p_peer, uint32_t length);

// The UDP device that answered, for the run report.
void apLinkNotePeer(void);

#endif
