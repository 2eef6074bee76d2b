#ifndef SRC_COMMON_HW_INCLUDE_UART_H_
#define SRC_COMMON_HW_INCLUDE_UART_H_

#include "hw_def.h"

// Serial and console channels, chosen by number:
//   _DEF_UART1 (0)  the console: keys from the terminal of standard input,
//                   without echo; text to standard output.
//   _DEF_UART2 (1)  a serial port, opened through its device path.
// Any other number is no channel: every call on it gives 0, false, or ""
// and changes nothing.
//
// Threads: the main thread only; nothing here is locked. A stop request
// (Ctrl-C) is only recorded by its handler, and the exit path closes the
// channels on the main thread.
//
// What a caller cannot see:
// - On the serial port the poll is the read: uartAvailable takes one byte
//   off the line (if one is there: it never waits) and uartRead returns that
//   byte, as often as it is called. Two polls without a read lose the first
//   byte; a read without a poll returns the previous byte again (0 at first).
//   uartWait is the way to wait for the next byte.
// - On the console, uartAvailable takes a waiting key off the terminal too
//   and keeps it until uartRead returns it: a caller that only checks for a
//   key has still consumed it from the terminal.
// - Closing the console returns false even though it closes (the terminal
//   gets its settings back); closing the serial port returns true only when
//   it was open.
// - Waits (a console read, a serial write) end early once an interrupt is
//   requested (bspIsAborted); the serial port's limits run on the clock of
//   bsp.h.
#define UART_MAX_CH HW_UART_MAX_CH

// Marks both channels closed and forgets the serial port's path, closing a
// serial port left open first. Always true.
bool uartInit(void);

// Stores the serial port's device path: "/dev/" before a name that does not
// start with a slash on Linux, "\\.\" before the name on Windows. A name
// whose path does not fit leaves the channel without one, so it cannot
// open. Nothing is checked and nothing is opened; only the serial port
// uses it.
void        uartSetPortName(uint8_t ch, const char *port_name);
// The path text last stored (uartInit does not clear it); "" for a channel
// above 1.
const char *uartGetPortName(uint8_t ch);

// Forms the device path of a port name as uartSetPortName stores it;
// false when it does not fit in size.
bool uartMakePortPath(char *p_path, size_t size, const char *p_name);

// Console: the terminal of standard input gives keys without echo from now
// on (its settings come back at uartClose(0)); the rate is ignored; true.
// Serial port: opens the stored path exclusively as raw 8N1 at baud without
// flow control, both directions purged, RTS and DTR raised; reopens when
// open (baud is stored even when the open fails). False without a stored path, silently. Any other failure
// leaves the port closed and names the failing call and the system's reason
// on standard error; besides, a device that is no serial port prints "Error
// GetCommState" and refused line settings "SetCommState err: N" (the
// system's error number) on standard output.
bool uartOpen(uint8_t ch, uint32_t baud);
// uartSetPortName, then uartOpen.
bool uartOpenPort(uint8_t ch, char *port_name, uint32_t baud);
bool uartIsOpen(uint8_t ch);
// The open port's device has gone (hung up, unplugged): nothing passes any
// more until the port is opened again.
bool uartIsLost(uint8_t ch);
// Console: false, always (see above). Serial port: true when it was open.
bool uartClose(uint8_t ch);

// 1 when a byte (serial) or a key (console) has been taken and waits for
// uartRead, else 0 (also on a closed channel). Consumes it: see above.
uint32_t    uartAvailable(uint8_t ch);
// Sleeps until a byte (serial) or a key (console) can be polled, timeout_us
// has passed, or an interrupt is requested; true when one can. On the
// console a key found is taken as a poll takes it. A closed or lost channel
// sleeps out the time; any other number returns false at once.
bool        uartWait(uint8_t ch, uint32_t timeout_us);
// Serial port: the bytes received and not yet polled, as far as the system
// tells without waiting (0 when it cannot); 0 on the console and on a
// closed channel.
uint32_t    uartPending(uint8_t ch);
// Serial port: the byte the last successful poll took. Console: the key a
// poll took, or else waits for one (0 when the input ends or an interrupt
// is requested). 0 on a closed channel.
uint8_t     uartRead(uint8_t ch);
// Console: all bytes to standard output; length. Serial port: what the port
// took within 1 s plus twice the bytes' line time, up to an error or an
// interrupt request; 0 on a closed channel.
uint32_t    uartWrite(uint8_t ch, uint8_t *p_data, uint32_t length);
// Drops what has been received up to now (waiting keys, on the console);
// gives up after about 10 ms on a line that never stops sending. Always true.
bool        uartFlush(uint8_t ch);
// uartFlush that also counts the bytes it dropped (one more system call).
uint32_t    uartFlushCount(uint8_t ch);
// Formats into 256 bytes (longer text is cut) and writes it; the bytes written.
uint32_t    uartPrintf(uint8_t ch, const char *fmt, ...);
// Serial port: sets DTR and RTS (true: asserted) together; 0, or the
// system's error number when the port has no such lines or refused them
// (a pseudo-terminal has none), EBADF-like -1 on a closed channel or the
// console. The open raises both; the close gives the port its settings back.
int         uartSetLines(uint8_t ch, bool dtr, bool rts);
// Text of an error number uartSetLines returned.
const char *uartLinesErrorText(int err);
// The rate of the serial port's last open; 0 for the console.
uint32_t    uartGetBaud(uint8_t ch);

#endif
