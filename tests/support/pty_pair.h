#ifndef TESTS_SUPPORT_PTY_PAIR_H_
#define TESTS_SUPPORT_PTY_PAIR_H_

#include <stdint.h>
#include <termios.h>

#include <string>

// A pseudo-terminal pair that stands in for a serial device: the code under
// test opens the slave by its path, the test plays the device on the
// master. The test's own slave descriptor keeps the terminal alive between
// the opens of the code under test and lets the test read its settings.
struct pty_pair_t
{
  int         master = -1;  // non-blocking
  int         slave  = -1;
  std::string path;  // the slave's path
};

// Both ends close-on-exec; false when the system gives no pair.
bool ptyPairOpen(pty_pair_t *p_pair);
void ptyPairClose(pty_pair_t *p_pair);

// What arrived on the master, up to n bytes, waiting at most timeout_ms.
std::string ptyReadMaster(const pty_pair_t *p_pair, size_t n, unsigned timeout_ms);

// Waits until n bytes written on the master sit in the slave's input queue,
// at most timeout_ms; returns how many are queued.
int ptyWaitQueued(const pty_pair_t *p_pair, int n, unsigned timeout_ms);

// Stores a path as the serial channel's port name (uartSetPortName takes
// no constant text).
void setUartPortName(uint8_t ch, const std::string &path);

// Why another program could not take the port's lock (flock) right now:
// "" when it could, else the reason (the port does not open, or its lock
// is held).
std::string portLockRefusal(const std::string &path);

// The settings of a fresh pseudo-terminal: what a program that changes its
// terminal must leave behind.
bool ttyFreshSettings(struct termios *p_tio);

// Flags and control characters equal (speeds are left out).
bool ttySameSettings(const struct termios &a, const struct termios &b);

#endif
