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

// Input events that are no key _kbhit counts (a key's release, a lone
// Shift, the mouse, focus) keep the console's handle signalled: the ones
// ahead of the first key are taken off, so a wait sleeps until a key.
static bool uartConsoleIsIgnored(const INPUT_RECORD *p_rec)
{
  if (p_rec->EventType != KEY_EVENT || !p_rec->Event.KeyEvent.bKeyDown)
  {
    return true;
  }
  switch (p_rec->Event.KeyEvent.wVirtualKeyCode)
  {
    case VK_SHIFT:
    case VK_CONTROL:
    case VK_MENU:
    case VK_CAPITAL:
    case VK_NUMLOCK:
    case VK_SCROLL:
    case VK_LWIN:
    case VK_RWIN:
      return true;
    default:
      return false;
  }
}

static void uartConsoleDropIgnored(HANDLE h)
{
  INPUT_RECORD recs[32];
  DWORD        got  = 0;
  DWORD        drop = 0;

  if (!PeekConsoleInputA(h, recs, 32, &got))
  {
    return;
  }
  while (drop < got && uartConsoleIsIgnored(&recs[drop]))
  {
    drop++;
  }
  if (drop > 0)
  {
    ReadConsoleInputA(h, recs, drop, &got);
  }
}

int32_t uartPortConsoleRead(uint8_t *p_data, uint32_t wait_us)
{
  HANDLE   h        = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE   abort_ev = (HANDLE)bspAbortHandle();
  uint64_t deadline = bspPortNanos() + (uint64_t)wait_us * 1000ULL;

  if (!uartConsoleIsConsole())
  {
    return -1;
  }
  // Sleeps on the console's input and the interrupt request together.
  while (!_kbhit())
  {
    uint64_t now = bspPortNanos();
    if (now >= deadline)
    {
      return 0;
    }
    uartConsoleDropIgnored(h);
    if (_kbhit())
    {
      break;
    }
    HANDLE   handles[2] = {h, abort_ev};
    uint64_t ms         = (deadline - now + 999999ULL) / 1000000ULL;
    DWORD    ret        = WaitForMultipleObjects(abort_ev != nullptr ? 2 : 1, handles, FALSE, (DWORD)(ms < 0xFFFFFFFEULL ? ms : 0xFFFFFFFEULL));
    if (ret != WAIT_OBJECT_0)
    {
      return 0;  // the time passed, or an interrupt request
    }
  }
  *p_data = (uint8_t)_getch();
  return 1;
}
