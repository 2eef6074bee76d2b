#include "bsp.h"

#include <signal.h>
#include <windows.h>

// Set once, before the console control routine is registered.
static bsp_signal_fn_t exit_handler = nullptr;

// Runs on a thread of its own. Ctrl-C, Ctrl-Break and closing the console
// all take the interrupt's exit path.
static BOOL WINAPI bspConsoleCtrl(DWORD ctrl_type)
{
  bsp_signal_fn_t p_handler = exit_handler;

  switch (ctrl_type)
  {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      if (p_handler != nullptr)
      {
        p_handler(SIGINT);
      }
      return TRUE;

    case CTRL_CLOSE_EVENT:
      if (p_handler != nullptr)
      {
        p_handler(SIGINT);
      }
      // The system ends the process once this returns: the main thread's
      // exit path (port closed, closing lines) ends it first.
      Sleep(INFINITE);
      return TRUE;

    default:
      return FALSE;
  }
}

// Waits for the parent's stop event on a thread of its own, for the life of
// the process.
static DWORD WINAPI bspStopEventWait(LPVOID p_event)
{
  bsp_signal_fn_t p_handler;

  if (WaitForSingleObject((HANDLE)p_event, INFINITE) == WAIT_OBJECT_0 && (p_handler = exit_handler) != nullptr)
  {
    p_handler(SIGINT);
  }
  return 0;
}

// A named event that does not exist (a stray variable) is no request.
static void bspWatchStopEvent(void)
{
  char   name[128];
  DWORD  len = GetEnvironmentVariableA(BSP_STOP_EVENT_ENV, name, sizeof(name));
  HANDLE event;
  HANDLE thread;

  if (len == 0 || len >= sizeof(name))
  {
    return;
  }
  // The request is for this process, not for any it starts.
  SetEnvironmentVariableA(BSP_STOP_EVENT_ENV, nullptr);
  event = OpenEventA(SYNCHRONIZE, FALSE, name);
  if (event == nullptr)
  {
    return;
  }
  thread = CreateThread(nullptr, 0, bspStopEventWait, event, 0, nullptr);
  if (thread == nullptr)
  {
    CloseHandle(event);
    return;
  }
  CloseHandle(thread);
}

void bspSetExitHandler(bsp_signal_fn_t p_handler)
{
  exit_handler = p_handler;
  SetConsoleCtrlHandler(bspConsoleCtrl, TRUE);
  bspWatchStopEvent();
}
