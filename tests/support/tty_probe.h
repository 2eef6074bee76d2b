#ifndef TESTS_SUPPORT_TTY_PROBE_H_
#define TESTS_SUPPORT_TTY_PROBE_H_

#include <stdint.h>

// Reads a terminal's input and output speed in bits per second, standard or
// not (termios2); false when the descriptor is no terminal.
bool ttyGetSpeed(int fd, uint32_t *p_ispeed, uint32_t *p_ospeed);

// Whether the terminal is in exclusive mode: 1, 0, or -1 when unknown.
int ttyGetExclusive(int fd);

#endif
