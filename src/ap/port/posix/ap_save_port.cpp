#include "ap_save_port.h"

#include <stdio.h>
#include <unistd.h>

bool apSavePortSync(FILE *fp)
{
  return fflush(fp) == 0 && fsync(fileno(fp)) == 0;
}

bool apSavePortReplace(const char *p_from, const char *p_to)
{
  // rename() replaces the target atomically: a reader sees the old file or
  // the new one, never a mix.
  return rename(p_from, p_to) == 0;
}

uint32_t apSavePortPid(void)
{
  return (uint32_t)getpid();
}
