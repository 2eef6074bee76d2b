// Linux: the children are started from /proc/self/exe and told to stop when
// their parent dies (PR_SET_PDEATHSIG), both of which are Linux's own.
#include "boards_port.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "bsp.h"
#include "uart.h"

#define BOARDS_SELF    "/proc/self/exe"
#define BOARDS_LOOK_MS 20  // how often an end no pidfd tells is looked for

bool boardsPortSelf(std::string *p_path, std::string *p_why)
{
  char    path[PATH_MAX];
  ssize_t len = readlink(BOARDS_SELF, path, sizeof(path) - 1);

  if (len <= 0)
  {
    *p_why = std::string("readlink " BOARDS_SELF ": ") + strerror(errno);
    return false;
  }
  path[len] = 0;
  *p_path   = path;
  return true;
}

// A descriptor that polls readable once the child has ended (close-on-exec,
// as pidfds always are), or -1 on a kernel without them.
static intptr_t boardsPortPidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
  return (intptr_t)syscall(SYS_pidfd_open, pid, 0);
#else
  (void)pid;
  return -1;
#endif
}

bool boardsPortStart(boards_proc_t *p_proc, const std::string &exe, const std::vector<std::string> &args,
                     const std::string &log_path, std::string *p_why)
{
  std::vector<char *> argv;
  pid_t               parent = getpid();
  int                 log_fd;
  int                 null_fd;
  pid_t               pid;

  log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log_fd < 0)
  {
    *p_why = log_path + ": " + strerror(errno);
    return false;
  }
  null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0)
  {
    *p_why = std::string("/dev/null: ") + strerror(errno);
    close(log_fd);
    return false;
  }
  // Made before the fork: the child only calls what is safe there.
  argv.push_back(const_cast<char *>(exe.c_str()));
  for (const std::string &arg : args)
  {
    argv.push_back(const_cast<char *>(arg.c_str()));
  }
  argv.push_back(nullptr);

  pid = fork();
  if (pid == 0)
  {
    // A board's run must not outlive a parent that was killed: it gets the
    // request a service manager would send, and takes its own exit path.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent)
    {
      _exit(128 + SIGTERM);
    }
    // Standard input is no terminal: the children never take keys, and
    // cannot leave the terminal's settings to each other.
    dup2(null_fd, STDIN_FILENO);
    dup2(log_fd, STDOUT_FILENO);
    dup2(log_fd, STDERR_FILENO);
    // The very file this process runs, even if the path has been replaced since.
    execv(BOARDS_SELF, argv.data());
    static const char msg[] = "the board's process could not run this program\n";
    (void)!write(STDERR_FILENO, msg, sizeof(msg) - 1);
    _exit(127);
  }
  int err = errno;
  close(log_fd);
  close(null_fd);
  if (pid < 0)
  {
    *p_why = std::string("fork: ") + strerror(err);
    return false;
  }
  p_proc->handle = (intptr_t)pid;
  p_proc->pid    = (uint32_t)pid;
  p_proc->ended  = boardsPortPidfd(pid);
  return true;
}

bool boardsPortReap(boards_proc_t *p_proc, boards_end_t *p_end)
{
  int   status = 0;
  pid_t pid    = waitpid((pid_t)p_proc->handle, &status, WNOHANG);

  if (pid == 0 || (pid < 0 && errno == EINTR))
  {
    return false;
  }
  if (p_proc->ended >= 0)
  {
    close((int)p_proc->ended);
    p_proc->ended = -1;
  }
  memset(p_end, 0, sizeof(*p_end));
  if (pid < 0)
  {
    snprintf(p_end->how, sizeof(p_end->how), "lost (waitpid: %s)", strerror(errno));
  }
  else if (WIFEXITED(status))
  {
    p_end->is_exit = true;
    p_end->status  = WEXITSTATUS(status);
    snprintf(p_end->how, sizeof(p_end->how), "status %d", p_end->status);
  }
  else
  {
    int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    snprintf(p_end->how, sizeof(p_end->how), "signal %d (%s)%s", sig, strsignal(sig),
             WCOREDUMP(status) ? ", core dumped" : "");
  }
  return true;
}

void boardsPortWait(const std::vector<boards_proc_t *> &running, bool watch_stop, uint32_t ms, intptr_t also)
{
  std::vector<struct pollfd> fds;
  intptr_t                   h_stop = bspAbortHandle();

  for (boards_proc_t *p_proc : running)
  {
    if (p_proc->ended >= 0)
    {
      fds.push_back({(int)p_proc->ended, POLLIN, 0});
    }
    else if (ms > BOARDS_LOOK_MS)
    {
      ms = BOARDS_LOOK_MS;
    }
  }
  if (watch_stop && h_stop >= 0)
  {
    fds.push_back({(int)h_stop, POLLIN, 0});
  }
  if (also >= 0)
  {
    fds.push_back({(int)also, POLLIN, 0});
  }
  if (fds.empty() && ms > BOARDS_LOOK_MS)
  {
    ms = BOARDS_LOOK_MS;  // nothing to wake it
  }
  // A signal ends the poll early, which the caller takes as any wake-up.
  poll(fds.data(), fds.size(), ms == BOARDS_PORT_FOREVER ? -1 : (int)(ms < INT_MAX ? ms : INT_MAX));
}

void boardsPortStop(boards_proc_t *p_proc, int sig)
{
  kill((pid_t)p_proc->handle, sig);
}

void boardsPortKill(boards_proc_t *p_proc)
{
  kill((pid_t)p_proc->handle, SIGKILL);
}

void boardsPortSerialName(const char *p_text, std::string *p_name, std::string *p_key)
{
  char path[PATH_MAX];
  char real[PATH_MAX];

  if (!uartMakePortPath(path, sizeof(path), p_text))
  {
    snprintf(path, sizeof(path), "%s", p_text);
  }
  *p_name = path;
  // /dev/serial/by-id/... and /dev/ttyUSB0 are one adapter.
  *p_key = realpath(path, real) != nullptr ? real : path;
}

uint32_t boardsPortTermRows(void)
{
  struct winsize ws;
  const char    *p_term = getenv("TERM");

  if (!isatty(STDERR_FILENO) || p_term == nullptr || strcmp(p_term, "dumb") == 0)
  {
    return 0;
  }
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0)
  {
    return 24;
  }
  return ws.ws_row;
}

uint32_t boardsPortTermCols(void)
{
  struct winsize ws;

  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) != 0)
  {
    return 0;
  }
  return ws.ws_col;
}
