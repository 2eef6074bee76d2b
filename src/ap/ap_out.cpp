#include "ap_out.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>

// The reason of the first line lost; 0 while none was.
static int ap_out_err = 0;

bool apOutPrintf(const char *fmt, ...)
{
  va_list args;
  int     len;

  va_start(args, fmt);
  errno = 0;
  len   = vprintf(fmt, args);
  va_end(args);
  if (len >= 0 && !ferror(stdout))
  {
    return true;
  }
  if (ap_out_err == 0)
  {
    ap_out_err = errno != 0 ? errno : EIO;
  }
  return false;
}

bool apOutIsWhole(void)
{
  // Any other line on standard output counts too: stdio keeps its error.
  if (fflush(stdout) != 0 && ap_out_err == 0)
  {
    ap_out_err = errno != 0 ? errno : EIO;
  }
  if (ferror(stdout) && ap_out_err == 0)
  {
    ap_out_err = EIO;
  }
  errno = ap_out_err;
  return ap_out_err == 0;
}
