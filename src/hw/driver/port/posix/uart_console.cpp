#include "uart_port.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "bsp.h"

// Standard input as a keyboard. A key is a byte typed on a terminal: input
// that is no terminal (a script's pipe, a file) is never read, so it stays
// its owner's. On the controlling terminal keys count only while the tool's
// job is in the foreground; a job stopped with Ctrl-Z and brought back
// takes the terminal again.
typedef struct
{
  bool             is_open;
  bool             is_tty;    // standard input is a terminal
  bool             is_saved;  // saved holds the settings to give back
  struct termios   saved;     // the terminal as it was when taken
  struct termios   applied;   // as it read back after taking it
  struct sigaction old_cont;
} uart_console_t;

static uart_console_t    uart_console;
static std::atomic<bool> uart_console_cont{false};

static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// After a stop the shell may have put its own settings on the terminal.
static void uartConsoleOnCont(int sig)
{
  (void)sig;
  uart_console_cont.store(true);
}

static bool uartConsoleSame(const struct termios *p_a, const struct termios *p_b)
{
  return p_a->c_iflag == p_b->c_iflag && p_a->c_oflag == p_b->c_oflag && p_a->c_cflag == p_b->c_cflag &&
         p_a->c_lflag == p_b->c_lflag && memcmp(p_a->c_cc, p_b->c_cc, sizeof(p_a->c_cc)) == 0;
}

// Only a terminal that positively belongs to another process group (the
// controlling terminal while the job runs in the background) is not ours;
// a terminal that is no controlling terminal has no group to tell.
static bool uartConsoleIsForeground(void)
{
  pid_t pgrp = tcgetpgrp(STDIN_FILENO);

  return pgrp <= 0 || pgrp == getpgrp();
}

// Runs fn with sig blocked: from the background a change of the terminal
// (SIGTTOU) or a read of it (SIGTTIN) would stop the job instead; blocked,
// the change is made and the read fails with EIO.
template <typename fn_t>
static auto uartConsoleBlocking(int sig, fn_t fn) -> decltype(fn())
{
  sigset_t block;
  sigset_t old;

  sigemptyset(&block);
  sigaddset(&block, sig);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto ret = fn();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ret;
}

static void uartConsoleSet(const struct termios *p_tio)
{
  uartConsoleBlocking(SIGTTOU, [p_tio]() { return tcsetattr(STDIN_FILENO, TCSANOW, p_tio); });
}

// Puts the terminal in key mode. The settings found are the ones to give
// back, unless they are still those this took (nobody changed them).
static void uartConsoleTake(void)
{
  struct termios tio;

  if (tcgetattr(STDIN_FILENO, &tio) != 0)
  {
    return;
  }
  if (uart_console.is_saved && uartConsoleSame(&tio, &uart_console.applied))
  {
    return;
  }
  uart_console.saved    = tio;
  uart_console.is_saved = true;

  // Keys arrive one by one without echo; ISIG stays so Ctrl-C remains the
  // interrupt, and output processing stays so "\n" still starts a new line.
  tio.c_lflag &= ~(tcflag_t)(ICANON | ECHO | ECHOE | ECHOK | ECHONL);
  tio.c_cc[VMIN]  = 0;
  tio.c_cc[VTIME] = 0;
  uartConsoleSet(&tio);
  if (tcgetattr(STDIN_FILENO, &uart_console.applied) != 0)
  {
    uart_console.applied = tio;
  }
}

void uartPortConsoleOpen(void)
{
  struct sigaction sa;

  // A second open must not take our own settings for the user's.
  if (uart_console.is_open)
  {
    return;
  }
  uart_console.is_open = true;
  uart_console.is_tty  = isatty(STDIN_FILENO) != 0;
  if (!uart_console.is_tty)
  {
    return;
  }

  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = uartConsoleOnCont;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGCONT, &sa, &uart_console.old_cont);
  uart_console_cont.store(false);

  // A job started in the background takes the terminal once it is brought
  // to the foreground.
  if (uartConsoleIsForeground())
  {
    uartConsoleTake();
  }
}

void uartPortConsoleClose(void)
{
  struct termios tio;

  if (!uart_console.is_open)
  {
    return;
  }
  uart_console.is_open = false;
  if (!uart_console.is_tty)
  {
    return;
  }
  sigaction(SIGCONT, &uart_console.old_cont, nullptr);
  if (!uart_console.is_saved)
  {
    return;
  }
  uart_console.is_saved = false;

  // A job that ends in the background (stopped, then continued with "bg")
  // finds the shell's own settings on the terminal, put back when the job
  // stopped: those stay. Ours are undone only where they are still on it.
  if (!uartConsoleIsForeground() &&
      (tcgetattr(STDIN_FILENO, &tio) != 0 || !uartConsoleSame(&tio, &uart_console.applied)))
  {
    return;
  }
  uartConsoleSet(&uart_console.saved);
}

int32_t uartPortConsoleRead(uint8_t *p_data, uint32_t wait_us)
{
  struct pollfd   pfd[2] = {{STDIN_FILENO, POLLIN, 0}, {(int)bspAbortHandle(), POLLIN, 0}};
  struct timespec ts;

  if (!uart_console.is_open || !uart_console.is_tty)
  {
    return -1;  // no key can come from input that is no terminal
  }
  ts.tv_sec  = (time_t)(wait_us / 1000000U);
  ts.tv_nsec = (long)(wait_us % 1000000U) * 1000L;
  // In the background only the abort handle is watched; SIGCONT, when the
  // job comes back, ends the sleep.
  if (!uartConsoleIsForeground())
  {
    ppoll(&pfd[1], 1, &ts, nullptr);
    return 0;
  }
  if (uart_console_cont.exchange(false) || !uart_console.is_saved)
  {
    uartConsoleTake();
  }

  int ret = ppoll(pfd, 2, &ts, nullptr);
  if (ret < 0)
  {
    return errno == EINTR ? 0 : -1;
  }
  if (pfd[0].revents == 0)
  {
    return 0;  // the time passed, or an interrupt request
  }
  if (pfd[0].revents & POLLNVAL)
  {
    return -1;  // standard input is closed
  }
  // Readable: a key, or 0 for a hung-up terminal. A job sent to the
  // background since the check above reads nothing (EIO) rather than stop.
  ssize_t n = uartConsoleBlocking(SIGTTIN, [p_data]() { return read(STDIN_FILENO, p_data, 1); });
  if (n == 1)
  {
    return 1;
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR || errno == EIO))
  {
    return 0;
  }
  return -1;
}
