#ifndef TOOLS_DEVSIM_SIM_OS_H_
#define TOOLS_DEVSIM_SIM_OS_H_

#include "def.h"

// Process services of the simulator (port/<platform>/sim_os.cpp).
void     simOsInit(void);  // termination signals set the stop flag
bool     simOsStopRequested(void);
void     simOsRequestStop(void);
uint64_t simOsNowUs(void);           // monotonic
bool     simOsSleepMs(uint32_t ms);  // false when a stop request cut it short
void     simOsSleepUs(uint32_t us);
// Becomes ready once a stop is requested, and stays so: on POSIX a file
// descriptor that polls readable. The ports wait on it beside their own.
intptr_t simOsStopHandle(void);

// The board's reset line, as a watcher of the host's modem lines tells it
// (--reset-signal): SIGUSR1 is a reset let go with the boot select held
// (the board starts in its bootloader), SIGUSR2 one without it. Returns the
// last one since the call before and forgets it.
typedef enum
{
  SIM_OS_RESET_NONE,
  SIM_OS_RESET_BOOTLOADER,
  SIM_OS_RESET_FIRMWARE,
} sim_os_reset_t;
void           simOsWatchReset(void);
sim_os_reset_t simOsTakeReset(void);

#endif
