#include "cli.h"

#include <string.h>

void cliCmd(cli_args_t *args)
{
  // The record's own arguments, so the handler serves any caller's record.
  if (args->argc == 1 && strcmp(args->argv[0], "show") == 0)
  {
    // Holds the interpreter until a key arrives; the key is left for the
    // next cliMain step. An interrupt request ends the wait as well.
    while (cliKeepLoop() && !bspIsAborted())
    {
      cliWait(UINT32_MAX);
    }
    return;
  }
  cliPrintf("cmd show\n");
}
