#include "uart.h"

bool uartInit(void)
{
  return true;
}

bool uartClose(uint8_t ch)
{
  (void)ch;
  return false;
}
