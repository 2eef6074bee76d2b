#ifndef SRC_AP_AP_PORTS_H_
#define SRC_AP_AP_PORTS_H_

#include <string>
#include <vector>

#include "uart_list.h"

// --list-ports: one line per serial port a user could pass to -p, its
// fields separated by tabs, in this order on every platform:
//
//   name  driver  VID:PID  vendor  product  serial  by-id  location
//
// (the location came last, so scripts that read the first seven fields
// read them where they were).
// Text from the system is escaped (bytes outside 0x20-0x7E and '\' as
// \xNN), so a field never holds a tab or a line end; an unknown field is
// "-". Lines are sorted by name, numbers by value (ttyS2 before ttyS10).

// Whether name a sorts before name b, digit runs compared as numbers.
bool apPortsNameLess(const std::string &a, const std::string &b);

// The lines for a list of ports.
std::string apPortsText(std::vector<uart_info_t> list);

// Prints the system's ports. False (the reason on standard error) when the
// system's list cannot be read; an empty list is no failure (standard
// error says so).
bool apListPorts(void);

#endif
