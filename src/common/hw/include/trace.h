#ifndef SRC_COMMON_HW_INCLUDE_TRACE_H_
#define SRC_COMMON_HW_INCLUDE_TRACE_H_

#include <stdio.h>

#include "hw_def.h"

// Packet trace of a run: one line per packet sent or received and one per
// link event, each starting with the seconds since the process started
// (bspRunNanos) to the microsecond:
//
//   0.012345 tx type=0 cmd=0x0008 err=0x0000 len=264 data=00040000000100004F8A... +232
//   0.012890 rx type=1 cmd=0x0008 err=0x0000 len=0
//   0.512900 -- timeout cmd=0x0008 after 500 ms
//
// A packet's data bytes follow " data=" as upper-case hex pairs without
// spaces, the first TRACE_DATA_SHOWN of them and then " +N" for the N not
// shown (every byte with is_all); a packet without data has no data field.
//
// Every hook asks traceIsOn() first: with the trace off that is all a hook
// costs. A line is formatted on the caller's stack and written whole under
// one lock, so any thread may write. A file is written through a large buffer, flushed by
// traceClose; standard error gets each line as it is made.

#define TRACE_DATA_SHOWN 32

typedef enum
{
  TRACE_TX,
  TRACE_RX,
} trace_dir_t;

// Starts tracing into fp, which the trace then owns (closed by traceClose;
// stderr is flushed, not closed).
void traceOpen(FILE *fp, bool is_all);

// Writes what is buffered and ends the trace. Only when no other thread
// can still write (the links are closed). False when any line could not be
// written whole, or the flush or the close failed: the trace is not
// complete; errno says why.
bool traceClose(void);

bool traceIsOn(void);

void tracePacket(trace_dir_t dir, uint8_t type, uint16_t cmd, uint16_t err_code,
                 const uint8_t *p_data, uint32_t length);

// An event line: the time, "--", the text (no line break in it).
void traceEvent(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// An event line ending in " bytes=" and the bytes in hex, shown as a
// packet's data is.
void traceEventBytes(const uint8_t *p_bytes, uint32_t length, const char *fmt, ...)
  __attribute__((format(printf, 3, 4)));

#endif
