/*
 * Runs child programs for tests and keeps their temporary files. procStart forks the child and
 * leaves the parent's stream ends in proc_t, procPump moves ready output into its strings, and
 * procWait pumps until the child ends, then closes the streams and returns the result; procRun
 * joins start and wait. The temporary folder is made at first use, shared by later calls and dealt
 * with by an exit handler.
 */
#include "proc_port.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <fstream>

bool procStart(proc_t *p, const std::vector<std::string> &argv, const proc_opts_t &opts)
{
  // Index 0 is the parent's end and 1 the child's for the two outputs, whether pipe or
  // pseudo-terminal, so the code after the fork need not tell them apart.
  int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
  int pty_master = -1, pty_slave = -1;

  if (opts.stdout_pty_cols != 0)
  {
    struct winsize ws = {};
    struct termios tio;
    ws.ws_row = 24;
    ws.ws_col = opts.stdout_pty_cols;
    if (openpty(&out_pipe[0], &out_pipe[1], nullptr, nullptr, &ws) != 0)
    {
      return false;
    }
    // The program's bytes as it wrote them: no "\r" added before "\n".
    if (tcgetattr(out_pipe[1], &tio) == 0)
    {
      tio.c_oflag &= ~(tcflag_t)OPOST;
      tcsetattr(out_pipe[1], TCSANOW, &tio);
    }
    // Marked close-on-exec, so that another child started later does not hold this stream open and
    // delay its end.
    fcntl(out_pipe[0], F_SETFD, FD_CLOEXEC);
    fcntl(out_pipe[1], F_SETFD, FD_CLOEXEC);
  }
  else if (pipe2(out_pipe, O_CLOEXEC) != 0)
  {
    return false;
  }
  if (opts.stderr_pty_cols != 0)
  {
    struct winsize ws = {};
    ws.ws_row         = 24;
    ws.ws_col         = opts.stderr_pty_cols;
    if (openpty(&err_pipe[0], &err_pipe[1], nullptr, nullptr, &ws) != 0)
    {
      return false;
    }
    fcntl(err_pipe[0], F_SETFD, FD_CLOEXEC);
    fcntl(err_pipe[1], F_SETFD, FD_CLOEXEC);
  }
  else if (pipe2(err_pipe, O_CLOEXEC) != 0)
  {
    return false;
  }
  if (opts.stdin_pty)
  {
    if (openpty(&pty_master, &pty_slave, nullptr, nullptr, nullptr) != 0)
    {
      return false;
    }
    fcntl(pty_master, F_SETFD, FD_CLOEXEC);
  }
  else if (!opts.stdin_null)
  {
    if (pipe2(in_pipe, O_CLOEXEC) != 0)
    {
      return false;
    }
  }

  pid_t pid = fork();
  if (pid < 0)
  {
    return false;
  }
  if (pid == 0)
  {
    int in_fd;
    if (opts.stdin_pty)
    {
      // Only a session leader without a controlling terminal can take one, so setsid comes before
      // TIOCSCTTY.
      setsid();
      ioctl(pty_slave, TIOCSCTTY, 0);
      in_fd = pty_slave;
    }
    else if (opts.stdin_null)
    {
      in_fd = open("/dev/null", O_RDONLY);
    }
    else
    {
      in_fd = in_pipe[0];
    }
    // dup2 clears close-on-exec on the copy, so 0, 1 and 2 survive execv while the marked
    // originals close.
    dup2(in_fd, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    for (const std::string &e : opts.env)
    {
      // putenv keeps the pointer itself, hence the copy. An entry replaces an inherited one of the
      // same name.
      putenv(strdup(e.c_str()));
    }
    std::vector<char *> args;
    for (const std::string &a : argv)
    {
      args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    // No PATH search: argv[0] must be a path. argv must not be empty.
    execv(args[0], args.data());
    // Reached only when execv fails; the parent sees status 127. _exit skips the exit handlers
    // copied from the parent.
    _exit(127);
  }

  // While the parent held a copy of the child's ends, reading would never come to an end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (opts.stdin_pty)
  {
    close(pty_slave);
    p->in_fd = pty_master;
  }
  else if (!opts.stdin_null)
  {
    close(in_pipe[0]);
    p->in_fd = in_pipe[1];
  }
  p->pid    = pid;
  p->out_fd = out_pipe[0];
  p->err_fd = err_pipe[0];
  return true;
}

// Does one poll and at most one read per stream. False can also mean that a stream was just
// closed, not only that nothing came.
bool procPump(proc_t *p, unsigned wait_ms)
{
  // poll skips negative descriptors, so a stream already closed can stay in the array.
  struct pollfd fds[2] = {{p->out_fd, POLLIN, 0}, {p->err_fd, POLLIN, 0}};
  bool          got    = false;

  if (p->out_fd < 0 && p->err_fd < 0)
  {
    return false;
  }
  if (poll(fds, 2, (int)wait_ms) <= 0)
  {
    return false;
  }
  for (int i = 0; i < 2; i++)
  {
    if (fds[i].revents == 0 || fds[i].fd < 0)
    {
      continue;
    }
    char    buf[4096];
    ssize_t n = read(fds[i].fd, buf, sizeof(buf));
    if (n > 0)
    {
      (i == 0 ? p->out : p->err).append(buf, (size_t)n);
      got = true;
    }
    else if (n == 0 || errno != EINTR)
    {
      close(fds[i].fd);
      (i == 0 ? p->out_fd : p->err_fd) = -1;
    }
  }
  return got;
}

bool procResize(proc_t *p, unsigned short cols)
{
  struct winsize ws = {};

  ws.ws_row = 24;
  ws.ws_col = cols;
  // On a pipe the ioctl fails and the result is false.
  return p->err_fd >= 0 && ioctl(p->err_fd, TIOCSWINSZ, &ws) == 0;
}

void procSignal(proc_t *p, int sig)
{
  // After procWait the pid is -1, and kill with -1 would signal every process it may reach.
  if (p->pid > 0)
  {
    kill(p->pid, sig);
  }
}

proc_result_t procWait(proc_t *p, unsigned timeout_ms)
{
  proc_result_t result;
  unsigned      start  = nowMs();
  int           status = 0;
  bool          done   = false;

  struct rusage usage = {};

  while (!done)
  {
    // wait4 gives the usage of this one child, where getrusage would add up all children waited
    // for.
    pid_t r = wait4(p->pid, &status, WNOHANG, &usage);
    if (r == p->pid)
    {
      done = true;
      break;
    }
    if (nowMs() - start >= timeout_ms)
    {
      result.timed_out = true;
      kill(p->pid, SIGKILL);
      wait4(p->pid, &status, 0, &usage);
      done = true;
      break;
    }
    // Pumping keeps a child with much output from blocking on a full pipe. The sleep matters once
    // both streams are closed, when procPump returns at once and the loop would spin.
    if (!procPump(p, 5))
    {
      usleep(1000);
    }
  }
  result.elapsed_ms = nowMs() - start;
  // 1.25 s of user and 0.5 s of system time give 1000 + 750000 / 1000 = 1750 ms.
  result.cpu_ms     = (unsigned)((usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
                             (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000);
  result.wakeups    = usage.ru_nvcsw;
  result.max_rss_kb = usage.ru_maxrss;
  // Gathers what was left when the child ended, and stops after 50 ms of silence in case a
  // grandchild still holds a stream.
  while (procPump(p, 50))
  {
  }
  for (int *fd : {&p->in_fd, &p->out_fd, &p->err_fd})
  {
    if (*fd >= 0)
    {
      close(*fd);
      *fd = -1;
    }
  }
  // A child killed at the time limit by SIGKILL, 9, gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out    = p->out;
  result.err    = p->err;
  p->pid        = -1;
  return result;
}

proc_result_t procRun(const std::vector<std::string> &argv, unsigned timeout_ms, const proc_opts_t &opts)
{
  proc_t      p;
  proc_opts_t o = opts;

  // Without a terminal the child reads /dev/null, as an open pipe that nobody writes to could hang
  // it.
  if (!o.stdin_pty)
  {
    o.stdin_null = true;
  }
  if (!procStart(&p, argv, o))
  {
    return proc_result_t{};
  }
  return procWait(&p, timeout_ms);
}

std::string procSystemProgram(const std::string &name)
{
  // The first folder with an executable of that name wins.
  for (const char *dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"})
  {
    if (access((dir + name).c_str(), X_OK) == 0)
    {
      return dir + name;
    }
  }
  return "";
}

static std::string proc_temp_dir;
// The process that made the folder; forked children inherit both variables but must not remove it.
static pid_t       proc_temp_owner;

// Goes on past what cannot be removed.
static int procRemoveEntry(const char *p_path, const struct stat *, int, struct FTW *)
{
  remove(p_path);
  return 0;
}

// At the end of a test process: its folder goes, unless a test failed, when
// it stays for a look and standard error names it.
static void procTempDirEnd(void)
{
  const ::testing::UnitTest *p_unit = ::testing::UnitTest::GetInstance();

  // A forked child that exits leaves its parent's folder alone.
  if (proc_temp_dir.empty() || getpid() != proc_temp_owner)
  {
    return;
  }
  if (p_unit != nullptr && p_unit->Failed())
  {
    fprintf(stderr, "the test files are kept in %s\n", proc_temp_dir.c_str());
    return;
  }
  // FTW_DEPTH visits contents before their folder, which remove needs empty; FTW_PHYS does not
  // follow symbolic links, so what they point to stays.
  nftw(proc_temp_dir.c_str(), procRemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string tempDir(void)
{
  if (proc_temp_dir.empty())
  {
    char tmpl[] = "/tmp/zov-test-XXXXXX";
    // If this fails the path stays empty, and the next call tries again.
    if (mkdtemp(tmpl) != nullptr)
    {
      proc_temp_dir   = tmpl;
      proc_temp_owner = getpid();
      atexit(procTempDirEnd);
    }
  }
  return proc_temp_dir;
}

std::string writeTempFile(const std::string &name, const std::string &bytes)
{
  std::string   path = tempDir() + "/" + name;
  std::ofstream f(path, std::ios::binary);
  f.write(bytes.data(), (std::streamsize)bytes.size());
  return path;
}

int bindUnixSocket(const std::string &path)
{
  struct sockaddr_un addr = {};
  int                fd   = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);

  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  // bind creates the socket file and fails if the path already exists. Without a listen,
  // connections to it are refused.
  if (fd >= 0 && bind(fd, (struct sockaddr *)&addr, sizeof(addr)) != 0)
  {
    close(fd);
    fd = -1;
  }
  return fd;
}

int procThreadCount(void)
{
  DIR *p_dir = opendir("/proc/self/task");
  int  count = 0;

  if (p_dir == nullptr)
  {
    return -1;
  }
  for (struct dirent *p_ent = readdir(p_dir); p_ent != nullptr; p_ent = readdir(p_dir))
  {
    // The folder has one numbered entry per thread; "." and ".." are left out.
    count += p_ent->d_name[0] != '.' ? 1 : 0;
  }
  closedir(p_dir);
  return count;
}
