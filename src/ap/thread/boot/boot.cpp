#include "boot.h"

bool bootDeInit(void)
{
  return true;
}
