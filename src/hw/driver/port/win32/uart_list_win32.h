#ifndef SRC_HW_DRIVER_PORT_WIN32_UART_LIST_WIN32_H_
#define SRC_HW_DRIVER_PORT_WIN32_UART_LIST_WIN32_H_

#include <string>

#include "uart_list.h"

// Readers of Windows device ids ("USB\VID_0403&PID_6001\A50285BI": bus,
// device, instance), for the port list.

// "0403:6001" from the VID_ and PID_ parts of a hardware or instance id,
// "" when either is missing.
std::string uartListWinVidPid(const std::string &id);

// Whether the instance id is a USB device itself, not one of its
// interfaces (those carry "&MI_nn").
bool uartListWinIsUsbDevice(const std::string &id);

// The serial number a USB device's instance id carries, or "": Windows
// makes up an instance part holding '&' for a device that has none.
std::string uartListWinSerial(const std::string &id);

#endif
