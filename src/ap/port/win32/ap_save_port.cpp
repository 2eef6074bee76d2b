#include "ap_save_port.h"

#include <errno.h>
#include <io.h>
#include <stdio.h>

#include <windows.h>

bool apSavePortSync(FILE *fp)
{
  return fflush(fp) == 0 && _commit(_fileno(fp)) == 0;
}

bool apSavePortReplace(const char *p_from, const char *p_to)
{
  // The C runtime's rename() refuses an existing target; MoveFileEx
  // replaces it in one step.
  if (MoveFileExA(p_from, p_to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
  {
    return true;
  }
  errno = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
  return false;
}

uint32_t apSavePortPid(void)
{
  return (uint32_t)GetCurrentProcessId();
}
