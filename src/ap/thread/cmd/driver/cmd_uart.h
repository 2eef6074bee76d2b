#ifndef SRC_AP_THREAD_CMD_DRIVER_CMD_UART_H_
#define SRC_AP_THREAD_CMD_DRIVER_CMD_UART_H_

#include "cmd.h"

bool cmdUartInitDriver(cmd_driver_t *p_driver, uint8_t ch, uint32_t baud);

#endif
