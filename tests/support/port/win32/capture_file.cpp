#include <windows.h>

#include "capture_port.h"

// The C runtime's tmpfile() names its files in the root of the drive from a
// counter of the process: test processes run side by side take the same
// name and fail. GetTempFileNameA makes a name no other process holds.
FILE *captureTempFile(void)
{
  char dir[MAX_PATH];
  char name[MAX_PATH];

  if (GetTempPathA(sizeof(dir), dir) == 0 || GetTempFileNameA(dir, "zov", 0, name) == 0)
  {
    return nullptr;
  }
  // "T": kept in memory where it can be; "D": deleted when closed.
  return fopen(name, "w+bTD");
}
