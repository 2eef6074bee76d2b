#ifndef SRC_AP_AP_OUT_PORT_H_
#define SRC_AP_AP_OUT_PORT_H_

#include <stddef.h>
#include <stdint.h>

// Platform layer of standard output (ap/port/<platform>): whether a person
// reads it, and the move of the transcript away from it for --json.

// True when standard output is a terminal (on Windows, a console).
bool apOutPortIsTerminal(void);

// Columns of that terminal; 0 when it cannot tell.
uint32_t apOutPortColumns(void);

// Gives --json the standard output the process was started with and points
// the descriptor of standard output at the null device, so that every line
// of the transcript, wherever it is printed, goes nowhere. Returns the
// descriptor the events are written to; -1 (errno set) when it cannot.
int apOutPortTake(void);

// Writes all length bytes to the descriptor, in as few writes as the system
// allows (one for a line of a pipe's size); false (errno set) when not all
// of them could be written.
bool apOutPortWrite(int fd, const char *p_data, size_t length);

#endif
