#include "ap.h"

#include <stdio.h>

#include "boot.h"

bool apDownMode(void)
{
  return false;
}
