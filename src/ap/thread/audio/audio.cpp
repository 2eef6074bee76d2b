#include "audio.h"

bool audioMain(arg_option_t *args)
{
  (void)args;
  return false;
}

void audioDeInit(void)
{
}
