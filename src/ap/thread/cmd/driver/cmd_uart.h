#ifndef SRC_AP_THREAD_CMD_DRIVER_CMD_UART_H_
#define SRC_AP_THREAD_CMD_DRIVER_CMD_UART_H_

#include "cmd.h"

// The packet link over a serial channel of uart.h (channel 1, the serial
// port, in this tool). Main thread only, like the channel.
//
// Fills the driver record: ch in the first byte of argument word 0, baud in
// word 1 (no other byte is touched), and the seven operations. Opens
// nothing and checks nothing: the port's path must be stored with
// uartSetPortName before cmdOpen, and a wrong path shows only there.
// Always true.
//
// The operations forward to uart.h, so its contract holds: available takes
// the byte off the line (waiting at most 1 ms), read returns it; close
// returns false when the port was not open; write returns what the port
// took. ioctl answers only CMD_CTL_LINK_STATE (lost once the device hung
// up or was unplugged) and returns true for every code.
bool cmdUartInitDriver(cmd_driver_t *p_driver, uint8_t ch, uint32_t baud);

#endif
