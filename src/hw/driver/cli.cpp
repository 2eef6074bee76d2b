#include "cli.h"

bool cliInit(void)
{
  return true;
}
