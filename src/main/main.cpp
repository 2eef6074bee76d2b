#include <cstdio>

#include "ap.h"
#include "hw.h"

static void exitISR(int sig)
{
  // Only records the request: every wait of the tool notices it and the
  // main flow then takes the exit path once, outside the handler.
  bspRequestAbortBySignal(sig);
}

int main(int argc, char **argv)
{
  bspSetExitHandler(exitISR);
  setvbuf(stdout, nullptr, _IONBF, 0);

  hwInit();
  apPreParse(argc, argv);
  apInit();
  apMain(argc, argv);
  return 0;
}
