/*
 * Gives the caller an unnamed temporary stream that vanishes when closed.
 */
#include "capture_port.h"

FILE *captureTempFile(void)
{
  return tmpfile();
}
