#ifndef SRC_COMMON_HW_INCLUDE_UART_H_
#define SRC_COMMON_HW_INCLUDE_UART_H_

#include "hw_def.h"

#define UART_MAX_CH HW_UART_MAX_CH

bool        uartInit(void);
void        uartSetPortName(uint8_t ch, char *port_name);
const char *uartGetPortName(uint8_t ch);
bool        uartOpen(uint8_t ch, uint32_t baud);
bool        uartOpenPort(uint8_t ch, char *port_name, uint32_t baud);
bool        uartIsOpen(uint8_t ch);
// The open port's device has gone (hung up, unplugged): nothing passes any
// more until the port is opened again.
bool        uartIsLost(uint8_t ch);
bool        uartClose(uint8_t ch);
uint32_t    uartAvailable(uint8_t ch);
uint8_t     uartRead(uint8_t ch);
uint32_t    uartWrite(uint8_t ch, uint8_t *p_data, uint32_t length);
bool        uartFlush(uint8_t ch);
// uartFlush that also counts the bytes it dropped (one more system call).
uint32_t    uartFlushCount(uint8_t ch);
uint32_t    uartPrintf(uint8_t ch, const char *fmt, ...);
uint32_t    uartGetBaud(uint8_t ch);

#endif
