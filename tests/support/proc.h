#ifndef TESTS_SUPPORT_PROC_H_
#define TESTS_SUPPORT_PROC_H_

#include <sys/types.h>

#include <string>
#include <vector>

// A child process with its standard streams on pipes (or its standard input
// on a pseudo-terminal), for tests that run the real programs.
struct proc_t
{
  pid_t       pid    = -1;
  int         in_fd  = -1;  // write end of the child's standard input (pipe or pty master)
  int         out_fd = -1;  // read end of its standard output
  int         err_fd = -1;  // read end of its standard error
  std::string out;          // what procCollect/procWait gathered so far
  std::string err;
};

struct proc_result_t
{
  int         status    = -1;     // exit status, or 128 + signal
  bool        timed_out = false;  // killed after the time limit
  std::string out;
  std::string err;
  unsigned    elapsed_ms = 0;
  unsigned    cpu_ms     = 0;  // processor time (user and system) the process used
  long        wakeups    = 0;  // its voluntary context switches: the times it slept and woke
  long        max_rss_kb = 0;  // the most memory it held at once, in KiB (0 where the system does not tell)
};

struct proc_opts_t
{
  bool                     stdin_pty  = false;  // standard input is a pseudo-terminal (in_fd is its master)
  bool                     stdin_null = false;  // standard input is /dev/null
  // Standard error is a pseudo-terminal of this many columns (err_fd is its
  // master; procResize changes its size); 0: a pipe.
  unsigned short           stderr_pty_cols = 0;
  // Standard output is a pseudo-terminal of this many columns, passing the
  // program's bytes as written (out_fd is its master); 0: a pipe.
  unsigned short           stdout_pty_cols = 0;
  std::vector<std::string> env;  // extra NAME=VALUE entries
};

bool procStart(proc_t *p, const std::vector<std::string> &argv, const proc_opts_t &opts = {});

// Reads one line of standard output (without its end), waiting at most timeout_ms.
bool procReadLine(proc_t *p, std::string *line, unsigned timeout_ms);

// Gathers output for up to ms milliseconds, or until text appears in standard output.
bool procWaitFor(proc_t *p, const std::string &text, unsigned timeout_ms);

// The same for standard error, from its byte from on.
bool procWaitForErr(proc_t *p, const std::string &text, unsigned timeout_ms, size_t from = 0);

void procSignal(proc_t *p, int sig);

// Gives the pseudo-terminal of standard error (stderr_pty_cols) a new width.
bool procResize(proc_t *p, unsigned short cols);

// Waits for the end (killing it after timeout_ms) and gathers the rest of the output.
proc_result_t procWait(proc_t *p, unsigned timeout_ms);

// Starts, waits and returns the whole result.
proc_result_t procRun(const std::vector<std::string> &argv, unsigned timeout_ms, const proc_opts_t &opts = {});

// Full path of a system program in the usual folders, "" when there is
// none (children are started without a PATH search). POSIX builds only.
std::string procSystemProgram(const std::string &name);

// Threads of this process now; -1 when the system cannot tell.
int procThreadCount(void);

// Path of the tool under test.
std::string loaderPath(void);

// Writes bytes to a fresh file under a per-test temporary folder; returns its path.
std::string tempDir(void);
std::string writeTempFile(const std::string &name, const std::string &bytes);

// A unix socket bound at path, so a socket file stands there while the
// descriptor stays open; -1 when it cannot be made.
int bindUnixSocket(const std::string &path);

#endif
