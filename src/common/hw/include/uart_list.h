#ifndef SRC_COMMON_HW_INCLUDE_UART_LIST_H_
#define SRC_COMMON_HW_INCLUDE_UART_LIST_H_

#include <stdint.h>

#include <string>
#include <vector>

// The serial ports the system offers, as the platform layer finds them
// (hw/driver/port/<platform>/uart_list). Read-only: no port is opened.
//
// Fields hold the system's own bytes, unescaped; an empty field is unknown.
typedef struct
{
  std::string name;     // as -p takes it: "/dev/ttyUSB0", "COM3"
  std::string driver;   // kernel driver ("ftdi_sio") or Windows service ("usbser")
  std::string vid_pid;  // USB adapters: "0403:6001", four lower-case hex digits each
  std::string vendor;   // USB manufacturer string (Windows: the driver's manufacturer)
  std::string product;  // USB product string (Windows: the port's friendly name)
  std::string serial;   // USB serial number
  std::string by_id;    // Linux: the stable /dev/serial/by-id/ name
  // USB adapters: where the port sits, the USB socket and the interface on
  // it. Linux: the interface's sysfs name, "1-2.3:1.0" (bus 1, hub port 2,
  // its port 3; configuration 1, interface 0); Windows: the location path,
  // "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(3)#USBMI(0)".
  std::string location;
  std::string node;  // the file to open: name, or below a test's tree (UART_LIST_ROOT_ENV) the file there
} uart_info_t;

// Tests only: the Linux list reads the system tree below this folder
// instead of "/" (a fake sys/ and dev/, as the unit tests lay out), and a
// port's node is that tree's file. Windows has no such tree.
#define UART_LIST_ROOT_ENV "ZOV_SYS_ROOT"

// Appends one record per port, in no particular order. False when the
// system's list cannot be read; p_why then says which and why.
bool uartListPorts(std::vector<uart_info_t> *p_list, std::string *p_why);

// A key equal for two names of the same port (/dev/serial/by-id/... and
// /dev/ttyUSB0; COM3 and com3).
std::string uartListKey(const std::string &path);

// --- Notice of ports that come and go (uart_watch, port/<platform>) ---
// The system's notifications where it has them (udev on Linux, device
// notifications on Windows); without them the caller lists the ports
// every UART_WATCH_LIST_MS. Main thread only.

#define UART_WATCH_LIST_MS 200

// Starts the notifications; false (p_why says why) when there are none.
bool uartWatchOpen(std::string *p_why);

// What a wait on the system's objects watches beside its own (POSIX: a
// descriptor that polls readable; Windows: an event's HANDLE); -1 when the
// notifications are off.
intptr_t uartWatchHandle(void);

// Takes the notifications that came: true when a port may have come or
// gone. The nodes of ports that went away are appended to p_gone (where
// the system names them), so a port pulled and plugged between two lists
// is still seen to have gone.
bool uartWatchTake(std::vector<std::string> *p_gone);

void uartWatchClose(void);

#endif
