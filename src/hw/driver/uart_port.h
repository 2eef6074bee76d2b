#ifndef SRC_HW_DRIVER_UART_PORT_H_
#define SRC_HW_DRIVER_UART_PORT_H_

#include "def.h"

// Platform layer of the serial and console driver (hw/driver/port/<platform>).
// The portable driver keeps the channel table and the policy (time-outs,
// messages); these functions only move bytes and set the line up.

// A device handle wide enough for a descriptor or a Win32 HANDLE.
typedef intptr_t uart_handle_t;

#define UART_HANDLE_NONE ((uart_handle_t)-1)

// Where an open failed; the driver prints its lines from this.
typedef enum
{
  UART_PORT_OK = 0,
  UART_PORT_ERR_OPEN,          // the path could not be opened
  UART_PORT_ERR_BUSY,          // another program holds the port
  UART_PORT_ERR_GET_STATE,     // the line settings could not be read (not a serial device)
  UART_PORT_ERR_SET_STATE,     // the line settings were refused (baud rate)
  UART_PORT_ERR_SETUP,         // a later step of the open failed
  UART_PORT_ERR_OWN_TERMINAL,  // the terminal the tool runs on, not a device port
  UART_PORT_ERR_MISSING,       // no such port (a mistyped name, an adapter unplugged)
  UART_PORT_ERR_DENIED,        // this user may not open it
} uart_port_res_t;

typedef struct
{
  uart_port_res_t res;
  const char     *call;  // the failing system call
  int             err;   // its error number
} uart_port_err_t;

// Forms the device path of a port name; false when it does not fit.
bool uartPortMakePath(char *p_path, size_t size, const char *p_name);

// Opens the port exclusively with raw 8N1 at baud, no flow control, both
// directions purged and the modem lines raised. On failure nothing stays open.
// Close gives the port back the line settings it had before the open.
bool uartPortOpen(uart_handle_t *p_handle, const char *p_path, uint32_t baud, uart_port_err_t *p_err);
void uartPortClose(uart_handle_t handle);

// Takes up to length of the bytes received, without waiting: the count,
// 0 none, -1 error or hang-up.
int32_t uartPortRead(uart_handle_t handle, uint8_t *p_data, uint32_t length);

// Sleeps until the port has a byte to read (or has hung up, which the next
// read tells), wait_us has passed, or the abort handle is ready; true for
// the first. May return false early (a signal).
bool uartPortWait(uart_handle_t handle, uint32_t wait_us);

// Writes what the port accepts within wait_ms: the count, or -1 on error.
int32_t uartPortWrite(uart_handle_t handle, const uint8_t *p_data, uint32_t length, uint32_t wait_ms);

// Drops the bytes the system holds for reading, then reads off what is
// readable now without waiting; returns how many bytes the read-off took.
uint32_t uartPortDiscard(uart_handle_t handle);

// Bytes the system holds for reading now (0 when it cannot tell).
uint32_t uartPortPending(uart_handle_t handle);

// Sets the modem lines DTR and RTS (true: asserted) together: 0, or the
// error number of a port that has no such lines (a pseudo-terminal) or
// refused them.
int uartPortSetLines(uart_handle_t handle, bool dtr, bool rts);

// For a port that refused this user: who may open it and how to become
// one of them, in one line of text. False when the platform cannot tell.
bool uartPortAccessHint(const char *p_path, char *p_hint, size_t size);

// Text of an error number of uart_port_err_t.err (errno, or the system's last error).
const char *uartPortErrorText(int err);

// Console: keys pressed on the terminal (console) of standard input, without
// echo; standard output for text. Standard input that is no terminal (a
// pipe, a file) gives no keys and is never read.
void uartPortConsoleOpen(void);
void uartPortConsoleClose(void);

// One key within wait_us, or less once the abort handle is ready (or a
// signal comes): 1 got, 0 none, -1 none can come (the input is no
// terminal, or it ended).
int32_t uartPortConsoleRead(uint8_t *p_data, uint32_t wait_us);

#endif
