/*
 * Times a step and redraws its line in place. apProgressBegin starts the clock and settles once
 * whether standard output is a terminal, so it must come before the other calls on the same
 * ap_progress_t. Each apProgressShow derives the rate from the bytes and time since that start,
 * prints the line and sends an event with the same numbers. The width last drawn stays in the
 * struct, so the next draw knows how much to blank.
 */
#include "ap_progress.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "ap_event.h"
#include "ap_out_port.h"
#include "bsp.h"

// A terminal that does not tell its width.
#define AP_PROGRESS_COLS 80

void apProgressBegin(ap_progress_t *p_prog, const char *p_step, uint64_t first, uint64_t total)
{
  memset(p_prog, 0, sizeof(*p_prog));
  p_prog->p_step   = p_step;
  p_prog->first    = first;
  p_prog->total    = total;
  p_prog->start_ns = bspRunNanos();
  p_prog->is_term  = apOutPortIsTerminal();
}

// A count of bytes in the unit that keeps it short.
static void apProgressBytes(char *p_out, size_t out_len, double bytes)
{
  if (bytes < 1024)
  {
    snprintf(p_out, out_len, "%.0f B", bytes);
  }
  else if (bytes < 1024.0 * 1024)
  {
    snprintf(p_out, out_len, "%.1f KiB", bytes / 1024);
  }
  else if (bytes < 1024.0 * 1024 * 1024)
  {
    snprintf(p_out, out_len, "%.1f MiB", bytes / (1024.0 * 1024));
  }
  else
  {
    snprintf(p_out, out_len, "%.2f GiB", bytes / (1024.0 * 1024 * 1024));
  }
}

// Bytes a second since the step began, 0 while nothing can be told.
static uint64_t apProgressRate(uint64_t bytes, uint64_t us)
{
  // The double keeps the product from overflowing 64 bits; a rate below one byte a second
  // truncates to 0 and so counts as unknown.
  return us > 0 ? (uint64_t)((double)bytes * 1e6 / (double)us) : 0;
}

void apProgressFigures(char *p_out, size_t out_len, uint64_t done, uint64_t total, uint64_t bytes, uint64_t us)
{
  uint64_t rate = apProgressRate(bytes, us);
  char     done_text[24];
  char     total_text[24];
  char     rate_text[24];
  char     left_text[24];

  apProgressBytes(done_text, sizeof(done_text), (double)done);
  apProgressBytes(total_text, sizeof(total_text), (double)total);
  apProgressBytes(rate_text, sizeof(rate_text), (double)rate);
  // A zero rate would divide by zero, and done beyond total would wrap the unsigned subtraction.
  if (rate == 0 || done > total)
  {
    snprintf(left_text, sizeof(left_text), "-:--");
  }
  else
  {
    // Rounded up, so 0:00 shows only when nothing is left: 36045 bytes at 12595 a second give 3 s,
    // not 2.
    uint64_t secs = (total - done + rate - 1) / rate;
    snprintf(left_text, sizeof(left_text), "%llu:%02u", (unsigned long long)(secs / 60), (unsigned)(secs % 60));
  }
  snprintf(p_out, out_len, "  %s of %s  %s/s  %s left", done_text, total_text, rate_text, left_text);
}

// The job's text, its figures as far as the terminal's width allows, and
// blanks over what the last line drew beyond them.
static void apProgressDraw(ap_progress_t *p_prog, const char *p_figures)
{
  uint32_t cols = apOutPortColumns();
  // The last column stays free, as "\r" cannot go back over a line that wrapped; an unknown width
  // leaves 79.
  size_t   room = (cols > 1 ? cols : AP_PROGRESS_COLS) - 1;
  size_t   len  = strlen(p_prog->text);
  char     line[256];

  snprintf(line, sizeof(line), "%s%s", p_prog->text, len + strlen(p_figures) <= room ? p_figures : "");
  len = strlen(line);
  // With 60 characters shown before and 20 now, 40 blanks follow.
  printf("%s%*s\r", line, p_prog->shown > len ? (int)(p_prog->shown - len) : 0, "");
  p_prog->shown = len;
}

void apProgressShow(ap_progress_t *p_prog, uint64_t done, const char *fmt, ...)
{
  va_list  args;
  uint64_t us    = (bspRunNanos() - p_prog->start_ns) / 1000U;
  uint64_t bytes = done > p_prog->first ? done - p_prog->first : 0;
  uint64_t rate  = apProgressRate(bytes, us);

  va_start(args, fmt);
  if (!p_prog->is_term)
  {
    vprintf(fmt, args);
  }
  else
  {
    char figures[128];

    vsnprintf(p_prog->text, sizeof(p_prog->text), fmt, args);
    // Cut at the "\r" so that the figures can follow the text; apProgressDraw ends the line with
    // its own.
    p_prog->text[strcspn(p_prog->text, "\r")] = 0;
    apProgressFigures(figures, sizeof(figures), done, p_prog->total, bytes, us);
    apProgressDraw(p_prog, figures);
  }
  va_end(args);
  // Sent on a terminal or not; -1 stands for a time left that cannot be told.
  apEventProgress(p_prog->p_step, done, p_prog->total, rate,
                  rate > 0 && done <= p_prog->total ? (double)(p_prog->total - done) / (double)rate : -1);
}

void apProgressEnd(ap_progress_t *p_prog)
{
  if (p_prog->is_term && p_prog->shown > 0)
  {
    apProgressDraw(p_prog, "");
    p_prog->shown = 0;
  }
}
