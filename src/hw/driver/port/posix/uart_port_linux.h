#ifndef SRC_HW_DRIVER_PORT_POSIX_UART_PORT_LINUX_H_
#define SRC_HW_DRIVER_PORT_POSIX_UART_PORT_LINUX_H_

#include <stdint.h>

// Linux serial calls whose kernel headers clash with glibc's <termios.h>.

// Sets the line's speed, standard or not, through termios2; 0 or an errno.
int  uartPortLinuxSetBaud(int fd, uint32_t baud);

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
