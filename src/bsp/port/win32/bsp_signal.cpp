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

void bspSetExitHandler(bsp_signal_fn_t p_handler)
{
  exit_handler = p_handler;
  SetConsoleCtrlHandler(bspConsoleCtrl, TRUE);
}
