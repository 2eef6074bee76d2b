/*
 * Runs the start-up calls in order: board, command line, serial channels.
 */
#include "hw.h"

void hwInit(void)
{
  bspInit();
  cliInit();
  uartInit();
}
