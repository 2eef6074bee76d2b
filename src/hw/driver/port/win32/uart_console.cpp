#include "uart_port.h"

#include <conio.h>
#include <windows.h>

#include "bsp.h"

// A key is a key pressed on the console. Standard input that is no console
// (a pipe, a file, NUL) gives none and is never read, so a script's input
// stays its owner's. The console needs no set-up: _kbhit and _getch read
// its own key events, without echo, whatever mode it is in.
static bool uartConsoleIsConsole(void)
{
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  DWORD  mode;

  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode);
}

void uartPortConsoleOpen(void)
{
}

void uartPortConsoleClose(void)
{
}

int32_t uartPortConsoleRead(uint8_t *p_data, uint32_t wait_ms)
{
  uint32_t start = millis();

  if (!uartConsoleIsConsole())
  {
    return -1;
  }
  while (!_kbhit())
  {
    if (millis() - start >= wait_ms)
    {
      return 0;
    }
    Sleep(1);
  }
  *p_data = (uint8_t)_getch();
  return 1;
}
