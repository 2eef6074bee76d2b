#ifndef TESTS_SUPPORT_DEVSIM_H_
#define TESTS_SUPPORT_DEVSIM_H_

#include <string>
#include <vector>

#include "proc.h"

// Runs the device simulator as a child process for a test.
//
//   devsim_t sim;
//   ASSERT_TRUE(devsimStart(&sim, DEVSIM_PTY, {"--fail", "0x08:0x0E:2"}));
//   ... talk to sim.endpoint (pty path) or sim.addr:sim.port (UDP) ...
//   std::string err = devsimStop(&sim);      // summary lines, e.g. "violations 0"
//   EXPECT_EQ(devsimCount(err, "cmd 0x0008"), 3);
//
// Every simulator gets its own pseudo-terminal or its own free UDP port on
// 127.0.0.1, so tests can run in parallel. "--max-requests 100000" is added
// unless the caller passes its own cap, so a runaway loop ends the simulator.
// See `devsim --help` for the options.

enum devsim_link_t
{
  DEVSIM_PTY,  // pseudo-terminal; endpoint is the slave path
  DEVSIM_UDP,  // UDP on 127.0.0.1, free port; endpoint is "127.0.0.1:PORT"
};

struct devsim_t
{
  proc_t      proc;
  std::string endpoint;     // pty path, or ADDR:PORT
  std::string addr;         // UDP: "127.0.0.1"
  int         port   = 0;   // UDP: the bound port
  int         status = -1;  // exit status once stopped
};

// Starts the simulator and reads its first line; false (with the child
// stopped) when it did not come up within a few seconds.
bool devsimStart(devsim_t *p_sim, devsim_link_t link, const std::vector<std::string> &args = {});

// Stops it with SIGTERM (SIGKILL after timeout_ms), waits, and returns
// everything it wrote to stderr; the exit status is left in p_sim->status.
// The wait is long: on a loaded machine the files it writes at exit (the
// flashed area, a recording) must not be cut off by the SIGKILL.
std::string devsimStop(devsim_t *p_sim, unsigned timeout_ms = 20000);

// Waits for the simulator to end by itself (--exit-after, end of input).
std::string devsimWait(devsim_t *p_sim, unsigned timeout_ms = 5000);

// The number after "name " on a line of the summary, or -1 when missing:
// devsimCount(err, "violations"), devsimCount(err, "cmd 0x0024").
long devsimCount(const std::string &err, const std::string &name);

// Path of the simulator executable: $ZOV_TEST_DEVSIM when set, else the
// one built beside the tests.
std::string devsimPath(void);

#endif
