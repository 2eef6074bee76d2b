#ifndef SRC_AP_AP_LINK_H_
#define SRC_AP_AP_LINK_H_

#include "ap_def.h"
#include "boot.h"

// The link of every job, chosen and bound here and nowhere else: the
// options' decided address (arg_option_t.addr, read once by apGetOption)
// names the transport. A new transport is a case here (and a kind of -p in
// ap_addr). Then the bootloader link of a job that drives one board (a
// download, or a job that looks at a board), and the transport's own
// controls, asked of whichever link is open (the serial driver answers
// none of them). Main thread only.

// True when the address is a UDP one (a broadcast or one board); false for
// the serial port.
bool apLinkIsUdp(const arg_option_t *p_opt);

// Fills p_driver with the link's transport and notes the link in the run
// report, p_shown being the -p text as the job shows it. Opens nothing.
// Serial: the port of the address (p_opt->addr.path: -p as given, or the
// port a USB selector found when -p was read) on channel _DEF_UART2 at
// port_baud. UDP: the broadcast or the board of the address; a broadcast
// listens for other boards' answers for --wait ms (CMD_UDP_WINDOW_MS by
// default) after the first, and sends nothing more when another answered
// (ERR_CMD_MANY_BOARDS).
void apLinkBind(const arg_option_t *p_opt, const char *p_shown, cmd_driver_t *p_driver);

// Binds the bootloader client's link (apLinkBind) and opens it; false when
// it did not open (the transport has said why).
bool apLinkOpen(const arg_option_t *p_opt);

// A control of the transport (cmd_udp.h); nothing for one that has none.
void apLinkCtl(uint32_t ctl, void *p_data, uint32_t length);

// Sets the serial port's DTR and RTS (true: asserted) together: 0, or the
// system's error number (-1: a link without modem lines, as UDP's).
int apLinkSetLines(bool dtr, bool rts);

// Read info, up to 3 attempts of timeout ms each; the last attempt's code.
// ERR_CMD_MANY_BOARDS when more than one board answered a broadcast, which
// apLinkTellBoards has then listed.
uint16_t apLinkReadInfo(boot_info_t *p_info, uint32_t timeout);

// The boards that answered a broadcast's first request when there were
// more than one, on standard error, one line each as --scan prints them
// (what one answer to read info tells: the mode; "-" for the rest), in
// address order, then their count. Nothing for any other link.
void apLinkTellBoards(cmd_driver_t *p_driver);

// "ADDR:PORT" of the UDP device whose answers were taken, into p_peer
// (CMD_UDP_PEER_MAX will do); false over serial or when none answered.
bool apLinkPeer(char *p_peer, uint32_t length);

// The UDP device that answered, for the run report.
void apLinkNotePeer(void);

#endif
