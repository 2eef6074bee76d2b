// Runs one program and measures it: wall time, user and system time and
// peak resident size from wait4, and, at each marker text that appears in
// its standard output, the wall time and processor time spent so far.
//
//   bench_watch [--out FILE] [--timeout S] [--mark TEXT]... -- PROGRAM ARGS...
//
// The program's standard output goes to FILE (or is discarded), straight
// when no marker is asked for; its standard error is passed through. Prints, on standard output:
//   mark <n> <wall_ms> <cpu_ms> <run_ms> <main_vcsw> <main_ivcsw> <all_vcsw>
//                                    for each marker, in the order given
//   exit <status> <wall_ms> <user_ms> <sys_ms> <maxrss_kb>
//   ctxt <main_vcsw> <main_ivcsw> <all_vcsw> <all_ivcsw>
// Marker processor time comes from /proc/<pid>/stat (clock ticks, threads
// that ended included); run_ms is the scheduler's own count in nanoseconds
// (/proc/<pid>/task/*/schedstat), summed over the threads alive at the mark.
// main_* are the voluntary and involuntary context switches of the main
// thread alone, read at the mark and once the program has ended (before it
// is reaped); a mark's all_vcsw sums the voluntary ones of the threads alive
// then, and the exit's all_* are those of every thread and every child it
// waited for, from wait4. Times and switches of the program's children (the
// --boards workers) count in the exit and all_* figures.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

typedef struct
{
  std::string text;
  bool        seen;
  double      wall_ms;
  double      cpu_ms;
  double      run_ms;
  long        vcsw;
  long        ivcsw;
  long        all_vcsw;
} watch_mark_t;

static double watchNowMs(void)
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}

// User plus system time of the whole process (all its threads) so far.
static double watchCpuMs(pid_t pid)
{
  char path[64];
  char buf[1024];

  snprintf(path, sizeof(path), "/proc/%d/stat", (int)pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
  {
    return -1;
  }
  ssize_t n = read(fd, buf, sizeof(buf) - 1);
  close(fd);
  if (n <= 0)
  {
    return -1;
  }
  buf[n] = 0;
  // The command name may hold blanks: fields are counted after its ')'.
  char *p = strrchr(buf, ')');
  if (p == nullptr)
  {
    return -1;
  }
  unsigned long utime = 0, stime = 0;
  if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
  {
    return -1;
  }
  return (double)(utime + stime) * 1000.0 / (double)sysconf(_SC_CLK_TCK);
}

// Reads a small /proc file whole; false when it is not there.
static bool watchReadProc(const char *path, char *buf, size_t size)
{
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
  {
    return false;
  }
  ssize_t n = read(fd, buf, size - 1);
  close(fd);
  buf[n > 0 ? n : 0] = 0;
  return n > 0;
}

// Voluntary and involuntary context switches of one thread so far (a
// zombie's stay readable); -1 when they cannot be read.
static void watchTaskSwitches(pid_t pid, const char *tid, long *p_vcsw, long *p_ivcsw)
{
  char path[320];
  char buf[4096];

  *p_vcsw  = -1;
  *p_ivcsw = -1;
  snprintf(path, sizeof(path), "/proc/%d/task/%s/status", (int)pid, tid);
  if (!watchReadProc(path, buf, sizeof(buf)))
  {
    return;
  }
  const char *p = strstr(buf, "\nvoluntary_ctxt_switches:");
  if (p != nullptr)
  {
    *p_vcsw = atol(p + strlen("\nvoluntary_ctxt_switches:"));
  }
  p = strstr(buf, "\nnonvoluntary_ctxt_switches:");
  if (p != nullptr)
  {
    *p_ivcsw = atol(p + strlen("\nnonvoluntary_ctxt_switches:"));
  }
}

static void watchMainSwitches(pid_t pid, long *p_vcsw, long *p_ivcsw)
{
  char tid[32];

  snprintf(tid, sizeof(tid), "%d", (int)pid);
  watchTaskSwitches(pid, tid, p_vcsw, p_ivcsw);
}

// Time on a processor (milliseconds, from the scheduler's nanoseconds) and
// voluntary context switches of every thread alive now.
static void watchThreads(pid_t pid, double *p_run_ms, long *p_vcsw)
{
  char               path[320];
  char               buf[256];
  unsigned long long total = 0;

  *p_run_ms = -1;
  *p_vcsw   = -1;
  snprintf(path, sizeof(path), "/proc/%d/task", (int)pid);
  DIR *dir = opendir(path);
  if (dir == nullptr)
  {
    return;
  }
  *p_vcsw = 0;
  for (struct dirent *p_ent; (p_ent = readdir(dir)) != nullptr;)
  {
    if (p_ent->d_name[0] == '.')
    {
      continue;
    }
    snprintf(path, sizeof(path), "/proc/%d/task/%s/schedstat", (int)pid, p_ent->d_name);
    unsigned long long ns = 0;
    if (watchReadProc(path, buf, sizeof(buf)) && sscanf(buf, "%llu", &ns) == 1)
    {
      total += ns;
    }
    long vcsw, ivcsw;
    watchTaskSwitches(pid, p_ent->d_name, &vcsw, &ivcsw);
    *p_vcsw += vcsw > 0 ? vcsw : 0;
  }
  closedir(dir);
  *p_run_ms = (double)total / 1e6;
}

// Sleeps until the child has ended or the time is up (true when ended); it
// is left unreaped. A descriptor for the process makes it one sleep; a
// kernel without them is asked again every millisecond.
static bool watchAwaitEnd(pid_t pid, double deadline_ms)
{
  int pid_fd = (int)syscall(SYS_pidfd_open, pid, 0);
  for (;;)
  {
    siginfo_t info;
    memset(&info, 0, sizeof(info));
    if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
    {
      break;
    }
    double left_ms = deadline_ms - watchNowMs();
    if (left_ms <= 0)
    {
      if (pid_fd >= 0)
      {
        close(pid_fd);
      }
      return false;
    }
    if (pid_fd >= 0)
    {
      struct pollfd pfd = {pid_fd, POLLIN, 0};
      poll(&pfd, 1, (int)left_ms + 1);
    }
    else
    {
      struct timespec ts = {0, 1000000};
      nanosleep(&ts, nullptr);
    }
  }
  if (pid_fd >= 0)
  {
    close(pid_fd);
  }
  return true;
}

int main(int argc, char **argv)
{
  std::vector<watch_mark_t> marks;
  const char               *out_path  = "/dev/null";
  double                    timeout_s = 600;
  int                       i         = 1;

  for (; i < argc && strcmp(argv[i], "--") != 0; i++)
  {
    if (strcmp(argv[i], "--out") == 0 && i + 1 < argc)
    {
      out_path = argv[++i];
    }
    else if (strcmp(argv[i], "--timeout") == 0 && i + 1 < argc)
    {
      timeout_s = atof(argv[++i]);
    }
    else if (strcmp(argv[i], "--mark") == 0 && i + 1 < argc)
    {
      marks.push_back({argv[++i], false, 0, 0, 0, -1, -1, -1});
    }
    else
    {
      fprintf(stderr, "bench_watch: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (i + 1 >= argc)
  {
    fprintf(stderr, "usage: bench_watch [--out FILE] [--timeout S] [--mark TEXT]... -- PROGRAM ARGS...\n");
    return 2;
  }

  int out_fd = open(out_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int pipe_fd[2];
  if (out_fd < 0 || pipe2(pipe_fd, O_CLOEXEC) != 0)
  {
    perror("bench_watch");
    return 2;
  }

  // Without markers the output goes straight to its file, so watching
  // costs the measured program nothing.
  bool   direct   = marks.empty();
  double start_ms = watchNowMs();
  pid_t  pid      = fork();
  if (pid == 0)
  {
    dup2(direct ? out_fd : pipe_fd[1], 1);
    execvp(argv[i + 1], &argv[i + 1]);
    perror("bench_watch: exec");
    _exit(127);
  }
  close(pipe_fd[1]);
  if (direct)
  {
    close(pipe_fd[0]);
  }

  std::string   seen_text;
  size_t        next_mark = 0;
  char          buf[65536];
  bool          killed = false;
  int           status = 0;
  struct rusage ru;
  memset(&ru, 0, sizeof(ru));
  if (direct && !watchAwaitEnd(pid, start_ms + timeout_s * 1000.0))
  {
    kill(pid, SIGKILL);
    killed = true;
  }
  while (!direct)
  {
    struct pollfd pfd     = {pipe_fd[0], POLLIN, 0};
    int           left_ms = (int)(start_ms + timeout_s * 1000.0 - watchNowMs());
    if (left_ms <= 0)
    {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (poll(&pfd, 1, left_ms) < 0 && errno != EINTR)
    {
      break;
    }
    ssize_t n = read(pipe_fd[0], buf, sizeof(buf));
    if (n == 0)
    {
      break;
    }
    if (n < 0)
    {
      if (errno == EINTR || errno == EAGAIN)
      {
        continue;
      }
      break;
    }
    double now_ms = watchNowMs();
    if (write(out_fd, buf, (size_t)n) != n)
    {
      perror("bench_watch: output");
    }
    if (next_mark < marks.size())
    {
      seen_text.append(buf, (size_t)n);
      // Markers are looked for in order; a later one may come in the same read.
      size_t pos;
      while (next_mark < marks.size() && (pos = seen_text.find(marks[next_mark].text)) != std::string::npos)
      {
        marks[next_mark].seen    = true;
        marks[next_mark].wall_ms = now_ms - start_ms;
        marks[next_mark].cpu_ms  = watchCpuMs(pid);
        watchThreads(pid, &marks[next_mark].run_ms, &marks[next_mark].all_vcsw);
        watchMainSwitches(pid, &marks[next_mark].vcsw, &marks[next_mark].ivcsw);
        seen_text.erase(0, pos + marks[next_mark].text.size());
        next_mark++;
      }
      if (seen_text.size() > 4096)
      {
        seen_text.erase(0, seen_text.size() - 4096);
      }
    }
  }

  long main_vcsw = -1, main_ivcsw = -1;
  if (!killed && watchAwaitEnd(pid, start_ms + timeout_s * 1000.0))
  {
    watchMainSwitches(pid, &main_vcsw, &main_ivcsw);
  }
  else if (!killed)
  {
    kill(pid, SIGKILL);
    killed = true;
  }
  while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR)
  {
  }
  double wall_ms = watchNowMs() - start_ms;
  close(out_fd);

  for (size_t k = 0; k < marks.size(); k++)
  {
    if (marks[k].seen)
    {
      printf("mark %zu %.1f %.1f %.3f %ld %ld %ld\n", k, marks[k].wall_ms, marks[k].cpu_ms, marks[k].run_ms,
             marks[k].vcsw, marks[k].ivcsw, marks[k].all_vcsw);
    }
    else
    {
      printf("mark %zu - - - - - -\n", k);
    }
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (killed)
  {
    code = 124;
  }
  printf("exit %d %.1f %.1f %.1f %ld\n", code, wall_ms,
         (double)ru.ru_utime.tv_sec * 1000.0 + (double)ru.ru_utime.tv_usec / 1000.0,
         (double)ru.ru_stime.tv_sec * 1000.0 + (double)ru.ru_stime.tv_usec / 1000.0, ru.ru_maxrss);
  printf("ctxt %ld %ld %ld %ld\n", main_vcsw, main_ivcsw, ru.ru_nvcsw, ru.ru_nivcsw);
  return 0;
}
