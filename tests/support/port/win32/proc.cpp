// Child processes and temporary files for the tests of the Windows build.
// The descriptors in proc_t are C runtime descriptors over anonymous pipes;
// pid is the process id, its handle kept in a table until procWait.
#include "proc_port.h"

#include <fcntl.h>
#include <io.h>
#include <signal.h>
#include <stdlib.h>
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <fstream>
#include <map>
#include <mutex>

// Guards the table, so that threads can start and wait for different children at once.
static std::mutex              proc_lock;
// The open handle keeps the process object, and with it the exit code and the id, until procWait
// has read the result.
static std::map<pid_t, HANDLE> proc_handles;

// Quotes one argument the way the C runtime's command-line parser splits it.
static std::string procQuote(const std::string &arg)
{
  // An empty argument must be quoted too, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos)
  {
    return arg;
  }
  std::string q       = "\"";
  size_t      slashes = 0;
  for (char c : arg)
  {
    if (c == '\\')
    {
      slashes++;
      continue;
    }
    // Backslashes are special only before a quote: there they are doubled and one more escapes the
    // quote. One backslash before a quote therefore becomes 1 * 2 + 1 = 3; before any other
    // character it stays one.
    q.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
    slashes = 0;
    q += c;
  }
  q.append(slashes * 2, '\\');
  return q + "\"";
}

// A pipe whose parent end is not inherited by the child.
static bool procPipe(HANDLE *p_read, HANDLE *p_write, bool child_reads)
{
  SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};

  if (!CreatePipe(p_read, p_write, &sa, 0))
  {
    return false;
  }
  // Were the child to inherit the parent's end as well, it would hold its own input open and never
  // see the end of it.
  SetHandleInformation(child_reads ? *p_write : *p_read, HANDLE_FLAG_INHERIT, 0);
  return true;
}

static int procFd(HANDLE h, int flags)
{
  // The descriptor takes over the handle: _close on it closes both, so the handle must not be
  // closed again.
  return _open_osfhandle((intptr_t)h, flags);
}

bool procStart(proc_t *p, const std::vector<std::string> &argv, const proc_opts_t &opts)
{
  HANDLE out_r, out_w, err_r, err_w, in_r = nullptr, in_w = nullptr;

  if (opts.stdin_pty || argv.empty())
  {
    return false;  // no pseudo-terminals on this platform
  }
  if (!procPipe(&out_r, &out_w, false) || !procPipe(&err_r, &err_w, false))
  {
    return false;
  }
  if (opts.stdin_null)
  {
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    in_r                   = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  }
  else if (!procPipe(&in_r, &in_w, true))
  {
    return false;
  }

  std::string cmd;
  for (const std::string &a : argv)
  {
    cmd += (cmd.empty() ? "" : " ") + procQuote(a);
  }

  // The child inherits this environment plus the extra entries.
  std::string env_block;
  for (char *const *e = _environ; *e != nullptr; e++)
  {
    env_block.append(*e).push_back('\0');
  }
  for (const std::string &e : opts.env)
  {
    env_block.append(e).push_back('\0');
  }
  // Each entry ends in a zero byte, and one more ends the block.
  env_block.push_back('\0');

  STARTUPINFOA si        = {};
  si.cb                  = sizeof(si);
  si.dwFlags             = STARTF_USESTDHANDLES;
  si.hStdInput           = in_r;
  si.hStdOutput          = out_w;
  si.hStdError           = err_w;
  PROCESS_INFORMATION pi = {};
  // Inheritance is on so that the child gets the three standard handles. A null block hands it
  // this environment unchanged.
  BOOL                ok = CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, TRUE, 0,
                           opts.env.empty() ? nullptr : &env_block[0], nullptr, &si, &pi);
  // The parent's copies of the child's ends must go, or the output pipes would never report that
  // the child has closed them.
  CloseHandle(out_w);
  CloseHandle(err_w);
  CloseHandle(in_r);
  if (!ok)
  {
    CloseHandle(out_r);
    CloseHandle(err_r);
    if (in_w != nullptr)
    {
      CloseHandle(in_w);
    }
    return false;
  }
  CloseHandle(pi.hThread);
  {
    std::lock_guard<std::mutex> lock(proc_lock);
    proc_handles[(pid_t)pi.dwProcessId] = pi.hProcess;
  }
  p->pid    = (pid_t)pi.dwProcessId;
  p->out_fd = procFd(out_r, _O_RDONLY | _O_BINARY);
  p->err_fd = procFd(err_r, _O_RDONLY | _O_BINARY);
  p->in_fd  = in_w != nullptr ? procFd(in_w, _O_WRONLY | _O_BINARY) : -1;
  return true;
}

// Appends what is ready on either stream and returns true as soon as one round brought bytes;
// false means the time ran out or both streams are closed. Anonymous pipes cannot be waited on
// with a time limit, so it looks again every millisecond.
bool procPump(proc_t *p, unsigned wait_ms)
{
  unsigned start = nowMs();

  while (p->out_fd >= 0 || p->err_fd >= 0)
  {
    bool got = false;
    for (int i = 0; i < 2; i++)
    {
      int &fd = i == 0 ? p->out_fd : p->err_fd;
      if (fd < 0)
      {
        continue;
      }
      HANDLE h     = (HANDLE)_get_osfhandle(fd);
      DWORD  ready = 0;
      // Bytes still in the pipe keep this call succeeding after the child has gone, so the end
      // shows only once all is read.
      if (!PeekNamedPipe(h, nullptr, 0, nullptr, &ready, nullptr))
      {
        _close(fd);  // the child closed its end
        fd = -1;
        continue;
      }
      if (ready == 0)
      {
        continue;
      }
      char buf[4096];
      // Asking for no more than the bytes ready keeps the read from blocking.
      int  n = _read(fd, buf, ready < sizeof(buf) ? (unsigned)ready : (unsigned)sizeof(buf));
      if (n > 0)
      {
        (i == 0 ? p->out : p->err).append(buf, (size_t)n);
        got = true;
      }
    }
    if (got)
    {
      return true;
    }
    if (nowMs() - start >= wait_ms)
    {
      return false;
    }
    Sleep(1);
  }
  return false;
}

static HANDLE procHandle(pid_t pid)
{
  std::lock_guard<std::mutex> lock(proc_lock);
  auto                        it = proc_handles.find(pid);
  return it == proc_handles.end() ? nullptr : it->second;
}

// No pseudo-terminals here: standard error is always a pipe.
bool procResize(proc_t *p, unsigned short cols)
{
  (void)p;
  (void)cols;
  return false;
}

// Windows has no signals between processes: any signal ends the child, with
// the status a POSIX parent would see for it.
void procSignal(proc_t *p, int sig)
{
  HANDLE h = procHandle(p->pid);

  if (h != nullptr)
  {
    // SIGTERM, 15, gives status 143.
    TerminateProcess(h, (UINT)(128 + sig));
  }
}

proc_result_t procWait(proc_t *p, unsigned timeout_ms)
{
  proc_result_t result;
  unsigned      start = nowMs();
  HANDLE        h     = procHandle(p->pid);

  // No such child, or one already waited for: the default result, status -1, goes back.
  if (h == nullptr)
  {
    return result;
  }
  // Output is pumped while waiting, since a child that fills its pipe would block and never end.
  while (WaitForSingleObject(h, 0) == WAIT_TIMEOUT)
  {
    if (nowMs() - start >= timeout_ms)
    {
      result.timed_out = true;
      TerminateProcess(h, 128 + 9);
      // Termination is not complete when TerminateProcess returns; the exit code is final only
      // after this wait.
      WaitForSingleObject(h, INFINITE);
      break;
    }
    procPump(p, 5);
  }
  result.elapsed_ms = nowMs() - start;
  // Takes what was still in the pipes. A grandchild that holds them open in silence costs 50 ms at
  // most.
  while (procPump(p, 50))
  {
  }
  for (int *fd : {&p->in_fd, &p->out_fd, &p->err_fd})
  {
    if (*fd >= 0)
    {
      _close(*fd);
      *fd = -1;
    }
  }
  DWORD code = 0;
  // Must come before CloseHandle, which may free the process object and its code.
  GetExitCodeProcess(h, &code);
  result.status = (int)code;
  result.out    = p->out;
  result.err    = p->err;
  CloseHandle(h);
  {
    std::lock_guard<std::mutex> lock(proc_lock);
    proc_handles.erase(p->pid);
  }
  p->pid = -1;
  return result;
}

proc_result_t procRun(const std::vector<std::string> &argv, unsigned timeout_ms, const proc_opts_t &opts)
{
  proc_t      p;
  proc_opts_t o = opts;

  // Nobody could write to the child's input here, and on an open pipe a child that reads it would
  // hang.
  o.stdin_null = true;
  if (!procStart(&p, argv, o))
  {
    return proc_result_t{};
  }
  return procWait(&p, timeout_ms);
}

std::string tempDir(void)
{
  static std::string dir;

  // Made at the first call and kept for the process; the process id in its name separates test
  // programs that run side by side.
  if (dir.empty())
  {
    char base[MAX_PATH];
    GetTempPathA(sizeof(base), base);
    std::string d = std::string(base) + "zov-test-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(d.c_str(), nullptr);
    dir = d;
  }
  return dir;
}

std::string writeTempFile(const std::string &name, const std::string &bytes)
{
  std::string   path = tempDir() + "\\" + name;
  std::ofstream f(path, std::ios::binary);
  // The stream's destructor flushes and closes the file on return, so the caller can hand the path
  // straight to a child.
  f.write(bytes.data(), (std::streamsize)bytes.size());
  return path;
}

int procThreadCount(void)
{
  HANDLE        snap  = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  THREADENTRY32 entry = {};
  DWORD         self  = GetCurrentProcessId();
  int           count = 0;

  if (snap == INVALID_HANDLE_VALUE)
  {
    return -1;
  }
  // Thread32First fails unless the size is set.
  entry.dwSize = sizeof(entry);
  for (BOOL more = Thread32First(snap, &entry); more; more = Thread32Next(snap, &entry))
  {
    // The snapshot holds the threads of the whole system, so they are filtered by owner.
    count += entry.th32OwnerProcessID == self ? 1 : 0;
  }
  CloseHandle(snap);
  return count;
}
