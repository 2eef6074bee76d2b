// Runs one program and measures it: wall time, user and system time and
// peak resident size from wait4, and, at each marker text that appears in
// its standard output, the wall time and processor time spent so far.
//
//   bench_watch [--out FILE] [--timeout S] [--mark TEXT]... -- PROGRAM ARGS...
//
// The program's standard output goes to FILE (or is discarded), straight
// when no marker is asked for; its standard error is passed through. Prints, on standard output:
//   mark <n> <wall_ms> <cpu_ms>      for each marker, in the order given
//   exit <status> <wall_ms> <user_ms> <sys_ms> <maxrss_kb>
// Marker processor time comes from /proc/<pid>/stat (clock ticks).

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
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
      marks.push_back({argv[++i], false, 0, 0});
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
  bool          reaped = false;
  while (direct)
  {
    pid_t done = wait4(pid, &status, WNOHANG, &ru);
    if (done == pid || (done < 0 && errno != EINTR))
    {
      reaped = done == pid;
      break;
    }
    if (watchNowMs() - start_ms > timeout_s * 1000.0)
    {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    struct timespec ts = {0, 1000000};
    nanosleep(&ts, nullptr);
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
        seen_text.erase(0, pos + marks[next_mark].text.size());
        next_mark++;
      }
      if (seen_text.size() > 4096)
      {
        seen_text.erase(0, seen_text.size() - 4096);
      }
    }
  }

  while (!reaped && wait4(pid, &status, 0, &ru) < 0 && errno == EINTR)
  {
  }
  double wall_ms = watchNowMs() - start_ms;
  close(out_fd);

  for (size_t k = 0; k < marks.size(); k++)
  {
    if (marks[k].seen)
    {
      printf("mark %zu %.1f %.1f\n", k, marks[k].wall_ms, marks[k].cpu_ms);
    }
    else
    {
      printf("mark %zu - -\n", k);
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
  return 0;
}
