/*
 * Compile-time limits and channel choices for the hardware layer.
 */
#ifndef SRC_HW_HW_DEF_H_
#define SRC_HW_HW_DEF_H_

#include "def.h"
#include "bsp.h"

/* Also sizes the trace's line buffers on the stack: 256 + 64 + 2 * (2048 + 16) = 4448 bytes. */
#define HW_CMD_MAX_DATA_LENGTH 2048

#define HW_UART_MAX_CH 2

#define HW_CLI_CMD_LIST_MAX 16
#define HW_CLI_CMD_NAME_MAX 16
#define HW_CLI_LINE_HIS_MAX 8
#define HW_CLI_LINE_BUF_MAX 64

#define _USE_UART_CLI _DEF_UART1
#define _USE_UART_CMD _DEF_UART2

#endif
