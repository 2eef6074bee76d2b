#ifndef SRC_COMMON_HW_INCLUDE_UART_LIST_H_
#define SRC_COMMON_HW_INCLUDE_UART_LIST_H_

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
} uart_info_t;

// Appends one record per port, in no particular order. False when the
// system's list cannot be read; p_why then says which and why.
bool uartListPorts(std::vector<uart_info_t> *p_list, std::string *p_why);

#endif
