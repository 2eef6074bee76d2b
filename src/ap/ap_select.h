#ifndef SRC_AP_AP_SELECT_H_
#define SRC_AP_AP_SELECT_H_

#include <string>
#include <vector>

#include "ap_addr.h"
#include "uart_list.h"

// Serial ports named by what they are (usb:SERIAL, usb:VID:PID,
// usb:VID:PID:SERIAL, usb-port:LOCATION), found in the system's port list
// (uart_list.h) when a job starts. ttyUSB and COM numbers follow the order
// of plugging; a serial number, or the USB socket for adapters that have
// none, stays with the board.

// Whether the port is one the selector names. A location names a socket:
// "1-2.3" names the port whose location is "1-2.3" or one of that
// device's interfaces ("1-2.3:1.0"; on Windows "...#USB(3)#USBMI(0)"),
// never one behind a hub in that socket ("1-2.3.1").
bool apSelectMatch(const ap_addr_usb_t &usb, const uart_info_t &port);

// The ports of list the selector names, in name order.
std::vector<uart_info_t> apSelectFind(const ap_addr_usb_t &usb, const std::vector<uart_info_t> &list);

// "/dev/ttyUSB0 (0403:6001, serial A50285BI, at 1-2.3:1.0)", system text
// escaped as --list-ports shows it.
std::string apSelectDescribe(const uart_info_t &port);

// Finds the one port a USB record names in the system's list: the record
// becomes SERIAL with its path and identity (ap_addr_t.ident), p_found (may
// be nullptr) gets the port, and
// standard error has "p_what p_text: the port" (p_what "-p", or "--boards").
// None or several are refused: false, with the ports on standard error
// (all USB ports for none, the matches for several).
bool apSelectResolve(ap_addr_t *p_addr, const char *p_what, const char *p_text, uart_info_t *p_found);

// The list's record of the port at path (a by-id link or another name of
// it counts); false when the list has none or cannot be read.
bool apSelectIdentify(const std::string &path, uart_info_t *p_info);

// A SERIAL record named by its path: its identity from the list's record
// of that port (apSelectIdentify), unless it has one already (a USB
// selector's find). The identity stays not known when the list has none.
void apSelectIdentifyAddr(ap_addr_t *p_addr);

#endif
