#include "bsp.h"

#include <signal.h>
#include <string.h>

// Installs p_handler for sig; keep_ignored leaves a signal the caller chose
// to ignore ignored (a run under nohup stays immune to the hang-up).
static void bspSignalCatch(int sig, bsp_signal_fn_t p_handler, bool keep_ignored)
{
  struct sigaction sa;
  struct sigaction old;

  if (keep_ignored && sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
  {
    return;
  }
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = p_handler;
  sigemptyset(&sa.sa_mask);
  // Calls in progress go on; every wait of the tool watches the abort
  // handle, which the request makes ready.
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

void bspSetExitHandler(bsp_signal_fn_t p_handler)
{
  struct sigaction sa;

  bspSignalCatch(SIGINT, p_handler, false);
  bspSignalCatch(SIGTERM, p_handler, false);
  bspSignalCatch(SIGHUP, p_handler, true);

  // A reader that went away (a pipe into "grep -m1") must not kill a
  // download between its last block and the tag: writes to it just fail.
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}
