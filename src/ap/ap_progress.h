#ifndef SRC_AP_AP_PROGRESS_H_
#define SRC_AP_AP_PROGRESS_H_

#include "def.h"

// The progress line of a step (the write loop's "firm write : 45%\r", a
// read's, the stream's "Play" line), told to whoever reads it. On a pipe or
// a file the line is printed exactly as the job formats it. On a terminal
// it goes on after that text with the bytes done and total, the rate and
// the time left, and is blanked back to the job's own text before the next
// line; with --json a progress event carries the same figures. Main thread
// only.

typedef struct
{
  const char *p_step;  // the run report's name of the step: "write", "read", "stream"
  uint64_t    first;   // bytes done when it began (a stream starts past the header)
  uint64_t    total;
  uint64_t    start_ns;
  bool        is_term;   // standard output is a terminal
  size_t      shown;     // characters of the terminal line drawn last; 0: none
  char        text[96];  // the job's own text of that line, without its "\r"
} ap_progress_t;

void apProgressBegin(ap_progress_t *p_prog, const char *p_step, uint64_t first, uint64_t total);

// Prints the job's line (a format ending in "\r") with done bytes of total.
void apProgressShow(ap_progress_t *p_prog, uint64_t done, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// Before the line after the progress: on a terminal, the figures added to
// the last line are blanked, so the job's next line overwrites only its
// own text, as everywhere else. Nothing elsewhere; may be called again.
void apProgressEnd(ap_progress_t *p_prog);

// The figures a terminal's line adds, for done of total bytes after us
// microseconds: "  28.8 KiB of 64.0 KiB  12.3 KiB/s  0:03 left".
void apProgressFigures(char *p_out, size_t out_len, uint64_t done, uint64_t total, uint64_t bytes, uint64_t us);

#endif
