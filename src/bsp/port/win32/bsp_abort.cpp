#include "bsp.h"

#include <windows.h>

// The interrupt request as a manual-reset event: set by the console's
// control routine and the stop event's watcher (both through the exit
// handler), never reset, so every wait that watches it ends.
static HANDLE abort_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);

intptr_t bspAbortHandle(void)
{
  return (intptr_t)abort_event;
}

void bspPortAbortNotify(void)
{
  if (abort_event != nullptr)
  {
    SetEvent(abort_event);
  }
}

void bspPortAbortWait(uint32_t us)
{
  // Whole milliseconds, rounded up so a wait never ends before its time.
  DWORD ms = (DWORD)(us / 1000U + (us % 1000U != 0 ? 1U : 0U));

  if (abort_event == nullptr)
  {
    Sleep(ms);
    return;
  }
  WaitForSingleObject(abort_event, ms);
}

void bspPortAbortReset(void)
{
  if (abort_event != nullptr)
  {
    ResetEvent(abort_event);
  }
}
