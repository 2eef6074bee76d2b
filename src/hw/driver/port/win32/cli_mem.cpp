#include "cli.h"

#include <windows.h>

// The system copies through the page tables and fails on an unmapped or
// unreadable page, so a bad address never raises an access violation here.
bool cliPortReadMem(uintptr_t p_addr, void *p_dst, uint32_t length)
{
  SIZE_T got = 0;

  if (!ReadProcessMemory(GetCurrentProcess(), (LPCVOID)p_addr, p_dst, length, &got))
  {
    return false;
  }
  return got == length;
}
