/*
 * Takes standard output away from the rest of the process. apOutPortTake points stdout at NUL, so
 * later prints vanish, and returns a duplicate of the old descriptor, which the caller owns.
 * apOutPortWrite sends bytes through it.
 */
#include "ap_out_port.h"

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>

#include <windows.h>

bool apOutPortIsTerminal(void)
{
  HANDLE out  = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD  mode = 0;

  return out != nullptr && out != INVALID_HANDLE_VALUE && GetConsoleMode(out, &mode);
}

uint32_t apOutPortColumns(void)
{
  CONSOLE_SCREEN_BUFFER_INFO info;

  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info))
  {
    return 0;
  }
  return (uint32_t)(info.srWindow.Right - info.srWindow.Left + 1);
}

int apOutPortTake(void)
{
  int out  = _dup(_fileno(stdout));
  int null = _open("NUL", _O_WRONLY);

  if (out < 0 || null < 0 || _dup2(null, _fileno(stdout)) < 0)
  {
    // _close may overwrite errno, so the code is saved before the cleanup.
    int err = errno;
    if (out >= 0)
    {
      _close(out);
    }
    if (null >= 0)
    {
      _close(null);
    }
    errno = err;
    return -1;
  }
  _close(null);
  // Events end in "\n" on every platform.
  _setmode(out, _O_BINARY);
  return out;
}

bool apOutPortWrite(int fd, const char *p_data, size_t length)
{
  while (length > 0)
  {
    // _write returns an int, so a piece is at most 1 GiB; a short write resumes after n bytes.
    int n = _write(fd, p_data, (unsigned)(length > 0x40000000u ? 0x40000000u : length));

    if (n <= 0)
    {
      return false;
    }
    p_data += n;
    length -= (size_t)n;
  }
  return true;
}
