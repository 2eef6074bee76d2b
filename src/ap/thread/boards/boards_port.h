#ifndef SRC_AP_THREAD_BOARDS_BOARDS_PORT_H_
#define SRC_AP_THREAD_BOARDS_BOARDS_PORT_H_

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

// Platform layer of the many-boards job (boards/port/<platform>): child
// processes, the terminal of standard error, and serial port names.
// Main thread only.

// A child process.
typedef struct
{
  intptr_t handle;  // POSIX: the process id; Windows: the process handle
  uint32_t pid;
  intptr_t stop;   // Windows: the event that asks the child to stop
  intptr_t ended;  // what tells its end to boardsPortWait (POSIX: a pidfd; Windows: a
                   // registered wait); -1 or 0 where the platform gave none
} boards_proc_t;

// How a child ended.
typedef struct
{
  bool is_exit;  // through its own exit, with status; else killed or crashed
  int  status;   // the exit status when is_exit
  char how[96];  // "status 1", "signal 9 (Killed)", "exception 0xC0000005"
} boards_end_t;

// Path of the running executable, to start the children from.
bool boardsPortSelf(std::string *p_path, std::string *p_why);

// Starts exe with args (args[0] is the first argument, not the program),
// standard output and error to a new file at log_path, standard input empty.
// The child does not outlive this process where the platform allows.
bool boardsPortStart(boards_proc_t *p_proc, const std::string &exe, const std::vector<std::string> &args,
                     const std::string &log_path, std::string *p_why);

// True once the child has ended (it is then reaped): p_end says how.
bool boardsPortReap(boards_proc_t *p_proc, boards_end_t *p_end);

#define BOARDS_PORT_FOREVER UINT32_MAX

// Sleeps until one of the running children ends, a stop request comes (when
// watch_stop: the request stays, so once it is taken it is not watched),
// the handle also is ready (uartWatchHandle; -1: none), or ms pass
// (BOARDS_PORT_FOREVER: no end of its own). Where a child's end cannot be
// waited for, it is looked for every few milliseconds.
void boardsPortWait(const std::vector<boards_proc_t *> &running, bool watch_stop, uint32_t ms, intptr_t also = -1);

// Passes a stop request (SIGINT, SIGTERM, SIGHUP) on to a child, which
// takes it as a single run does.
void boardsPortStop(boards_proc_t *p_proc, int sig);

// Ends a child at once (one that outlived its stop request).
void boardsPortKill(boards_proc_t *p_proc);

// The serial port a list item names: its name as the tool opens it, and the
// key that tells whether two names are the same port.
void boardsPortSerialName(const char *p_text, std::string *p_name, std::string *p_key);

// Rows of the terminal on standard error when it takes the cursor moves of a
// status display (switched on where needed); 0 when it is no such terminal.
uint32_t boardsPortTermRows(void);

// Columns of that terminal now, read again at every call so that a resize
// is followed; 0 when it cannot tell.
uint32_t boardsPortTermCols(void);

#endif
