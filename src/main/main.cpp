#include <csignal>
#include <cstdio>

#include "ap.h"
#include "hw.h"

static void exitISR(int sig)
{
  (void)sig;
  // Only flags the request: every wait of the tool notices it and the main
  // flow then takes the exit path once, outside the handler.
  bspRequestAbort();
}

int main(int argc, char **argv)
{
  std::signal(SIGINT, exitISR);
  setvbuf(stdout, nullptr, _IONBF, 0);

  hwInit();
  apPreParse(argc, argv);
  apInit();
  apMain(argc, argv);
  return 0;
}
