#ifndef SRC_HW_DRIVER_PORT_POSIX_UART_LIST_LINUX_H_
#define SRC_HW_DRIVER_PORT_POSIX_UART_LIST_LINUX_H_

#include "uart_list.h"

// Lists the serial ports of the Linux system whose file tree starts at
// p_root ("/" for this machine; tests hand in a folder holding a fake
// sys/class/tty, sys/devices and dev/serial/by-id). Names are given as they
// are on that system ("/dev/ttyUSB0"), without p_root.
//
// A port is a tty with a device behind it (virtual terminals, ptmx and the
// console have none) whose serial "type" is not 0 (0 marks a legacy UART
// slot with no hardware, as the 8250 driver's ttyS0-31 placeholders), and
// whose device node exists under dev/.
bool uartListPortsAt(const char *p_root, std::vector<uart_info_t> *p_list, std::string *p_why);

#endif
