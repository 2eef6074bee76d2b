#ifndef SRC_HW_DRIVER_PORT_POSIX_UART_PORT_LINUX_H_
#define SRC_HW_DRIVER_PORT_POSIX_UART_PORT_LINUX_H_

#include <stdint.h>

// Linux only, though it sits in the posix folder: the termios2 and serial
// driver calls (TCGETS2/TCSETS2, TIOCGSERIAL) whose kernel headers clash
// with glibc's <termios.h>. Another POSIX system needs its own file here.

// Sets the line's speed, standard or not, through termios2; 0 or an errno,
// with *p_call naming what failed ("ioctl(TCSETS2)", or "rate read back"
// when the driver took a rate more than 3 % away from baud).
int uartPortLinuxSetBaud(int fd, uint32_t baud, const char **p_call);

// Clears the low-latency flag again if uartPortLinuxLowLatency set it on fd.
void uartPortLinuxRestoreLatency(int fd);

// Asks the driver not to hold received bytes back; failures are harmless.
void uartPortLinuxLowLatency(int fd);

// A line's whole setting as the kernel holds it (termios2, speeds of any
// value included), kept opaque to the code that includes <termios.h>.
typedef struct
{
  uint32_t words[16];
} uart_linux_line_t;

bool uartPortLinuxGetLine(int fd, uart_linux_line_t *p_line);
bool uartPortLinuxSetLine(int fd, const uart_linux_line_t *p_line);

#endif
