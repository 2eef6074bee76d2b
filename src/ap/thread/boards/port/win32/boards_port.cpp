#include "boards_port.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <windows.h>

#include "bsp.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

// Exit code of a child ended with TerminateProcess: the code Windows gives
// a console program that Ctrl-C ended without a handler.
#define BOARDS_KILLED_CODE 0xC000013AUL
#define BOARDS_LOOK_MS     20  // how often an end no registered wait tells is looked for

// Every child is in this job: closing its last handle, as happens when this
// process ends however it ends, ends them all.
static HANDLE boards_job = nullptr;

// Children started so far: numbers their stop events.
static uint32_t boards_stop_count = 0;

// Set when a child ends (from the thread pool's wait on its process), reset
// by boardsPortWait before the children are looked at: one event however
// many children run, where a wait on the process handles takes 63 at most.
static HANDLE boards_ended = nullptr;

static VOID CALLBACK boardsPortEnded(PVOID p_param, BOOLEAN is_timeout)
{
  (void)p_param;
  (void)is_timeout;
  SetEvent(boards_ended);
}

// The registered wait that tells the child's end, or 0 when there is none.
static intptr_t boardsPortWatchEnd(HANDLE proc)
{
  HANDLE wait = nullptr;

  if (boards_ended == nullptr)
  {
    boards_ended = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  }
  if (boards_ended == nullptr ||
      !RegisterWaitForSingleObject(&wait, proc, boardsPortEnded, nullptr, INFINITE, WT_EXECUTEONLYONCE))
  {
    return 0;
  }
  return (intptr_t)wait;
}

static std::string boardsPortLastError(const char *p_call)
{
  char  text[256] = "";
  DWORD err       = GetLastError();

  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, err, 0, text, sizeof(text),
                 nullptr);
  for (size_t len = strlen(text); len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r'); len--)
  {
    text[len - 1] = 0;
  }
  return std::string(p_call) + ": " + text + " (" + std::to_string(err) + ")";
}

bool boardsPortSelf(std::string *p_path, std::string *p_why)
{
  char  path[MAX_PATH * 4];
  DWORD len = GetModuleFileNameA(nullptr, path, sizeof(path));

  if (len == 0 || len >= sizeof(path))
  {
    *p_why = boardsPortLastError("GetModuleFileName");
    return false;
  }
  *p_path = path;
  return true;
}

// One argument as the C runtime's command-line parser reads it back.
static std::string boardsPortQuote(const std::string &arg)
{
  std::string out = "\"";

  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos)
  {
    return arg;
  }
  for (size_t i = 0;; i++)
  {
    size_t slashes = 0;

    while (i < arg.size() && arg[i] == '\\')
    {
      slashes++;
      i++;
    }
    if (i == arg.size())
    {
      out.append(slashes * 2, '\\');  // doubled before the closing quote
      break;
    }
    if (arg[i] == '"')
    {
      out.append(slashes * 2 + 1, '\\');
    }
    else
    {
      out.append(slashes, '\\');
    }
    out += arg[i];
  }
  return out + "\"";
}

static HANDLE boardsPortJob(void)
{
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info;

  if (boards_job != nullptr)
  {
    return boards_job;
  }
  boards_job = CreateJobObjectA(nullptr, nullptr);
  if (boards_job != nullptr)
  {
    memset(&info, 0, sizeof(info));
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(boards_job, JobObjectExtendedLimitInformation, &info, sizeof(info));
  }
  return boards_job;
}

bool boardsPortStart(boards_proc_t *p_proc, const std::string &exe, const std::vector<std::string> &args,
                     const std::string &log_path, std::string *p_why)
{
  SECURITY_ATTRIBUTES sa = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  STARTUPINFOA        si;
  PROCESS_INFORMATION pi;
  std::string         cmd = boardsPortQuote(exe);
  char                stop_name[64];
  HANDLE              stop;
  HANDLE              log;
  HANDLE              nul;
  BOOL                ok;

  // Inheritable only until the child has them: children are started one
  // after another, so none inherits another's log.
  log = CreateFileA(log_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (log == INVALID_HANDLE_VALUE)
  {
    *p_why = boardsPortLastError(("CreateFile " + log_path).c_str());
    return false;
  }
  nul = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  for (const std::string &arg : args)
  {
    cmd += " " + boardsPortQuote(arg);
  }
  memset(&si, 0, sizeof(si));
  si.cb         = sizeof(si);
  si.dwFlags    = STARTF_USESTDHANDLES;
  si.hStdInput  = nul;
  si.hStdOutput = log;
  si.hStdError  = log;
  // Console control events cannot be aimed at one process where there is
  // no console (a service, a CI agent, Wine without a terminal): the child
  // is told to stop through an event it finds by name (bsp.h).
  snprintf(stop_name, sizeof(stop_name), "Local\\zov-stop-%lu-%lu", (unsigned long)GetCurrentProcessId(),
           (unsigned long)++boards_stop_count);
  stop = CreateEventA(nullptr, TRUE, FALSE, stop_name);
  if (stop != nullptr)
  {
    SetEnvironmentVariableA(BSP_STOP_EVENT_ENV, stop_name);
  }
  // A process group of its own: the console's Ctrl-C reaches this process
  // alone, which passes it on. Suspended until it is in the job, so it
  // cannot start a grandchild outside.
  ok = CreateProcessA(exe.c_str(), &cmd[0], nullptr, nullptr, TRUE, CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED,
                      nullptr, nullptr, &si, &pi);
  if (!ok)
  {
    *p_why = boardsPortLastError("CreateProcess");
  }
  SetEnvironmentVariableA(BSP_STOP_EVENT_ENV, nullptr);
  CloseHandle(log);
  if (nul != INVALID_HANDLE_VALUE)
  {
    CloseHandle(nul);
  }
  if (!ok)
  {
    if (stop != nullptr)
    {
      CloseHandle(stop);
    }
    return false;
  }
  if (boardsPortJob() != nullptr)
  {
    AssignProcessToJobObject(boards_job, pi.hProcess);  // a job the caller's job forbids: run without
  }
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  p_proc->handle = (intptr_t)pi.hProcess;
  p_proc->pid    = pi.dwProcessId;
  p_proc->stop   = (intptr_t)stop;
  p_proc->ended  = boardsPortWatchEnd(pi.hProcess);
  return true;
}

bool boardsPortReap(boards_proc_t *p_proc, boards_end_t *p_end)
{
  HANDLE proc = (HANDLE)p_proc->handle;
  DWORD  code = 0;

  if (WaitForSingleObject(proc, 0) != WAIT_OBJECT_0)
  {
    return false;
  }
  if (p_proc->ended != 0)
  {
    // Waits for the callback: the process handle is closed next.
    UnregisterWaitEx((HANDLE)p_proc->ended, INVALID_HANDLE_VALUE);
    p_proc->ended = 0;
  }
  memset(p_end, 0, sizeof(*p_end));
  GetExitCodeProcess(proc, &code);
  CloseHandle(proc);
  if (p_proc->stop != 0)
  {
    CloseHandle((HANDLE)p_proc->stop);
    p_proc->stop = 0;
  }
  // Codes from 0xC0000000 on are the system's: an exception, or a kill.
  if (code >= 0xC0000000UL)
  {
    snprintf(p_end->how, sizeof(p_end->how), "%s 0x%08lX", code == BOARDS_KILLED_CODE ? "ended" : "exception",
             (unsigned long)code);
    return true;
  }
  p_end->is_exit = true;
  p_end->status  = (int)code;
  snprintf(p_end->how, sizeof(p_end->how), "status %d", p_end->status);
  return true;
}

void boardsPortWait(const std::vector<boards_proc_t *> &running, bool watch_stop, uint32_t ms, intptr_t also)
{
  HANDLE   handles[3];
  DWORD    count  = 0;
  intptr_t h_stop = bspAbortHandle();

  for (boards_proc_t *p_proc : running)
  {
    if (p_proc->ended == 0 && ms > BOARDS_LOOK_MS)
    {
      ms = BOARDS_LOOK_MS;
    }
  }
  if (boards_ended != nullptr)
  {
    handles[count++] = boards_ended;
  }
  if (watch_stop && h_stop != -1 && h_stop != 0)
  {
    handles[count++] = (HANDLE)h_stop;
  }
  if (also != -1 && also != 0)
  {
    handles[count++] = (HANDLE)also;
  }
  DWORD timeout = ms == BOARDS_PORT_FOREVER ? INFINITE : ms;
  if (count == 0)
  {
    Sleep(timeout < BOARDS_LOOK_MS ? timeout : BOARDS_LOOK_MS);
  }
  else
  {
    WaitForMultipleObjects(count, handles, FALSE, timeout);
  }
  // The children are looked at next: an end after this sets it again.
  if (boards_ended != nullptr)
  {
    ResetEvent(boards_ended);
  }
}

void boardsPortStop(boards_proc_t *p_proc, int sig)
{
  (void)sig;  // Windows has one stop request: the child takes it as Ctrl-C
  if (p_proc->stop != 0)
  {
    SetEvent((HANDLE)p_proc->stop);
  }
}

void boardsPortKill(boards_proc_t *p_proc)
{
  TerminateProcess((HANDLE)p_proc->handle, (UINT)BOARDS_KILLED_CODE);
}

void boardsPortSerialName(const char *p_text, std::string *p_name, std::string *p_key)
{
  std::string key = p_text;

  *p_name = p_text;
  // "com3", "COM3" and "\\.\COM3" open the same port.
  if (key.compare(0, 4, "\\\\.\\") == 0)
  {
    key = key.substr(4);
  }
  for (char &ch : key)
  {
    ch = (char)toupper((unsigned char)ch);
  }
  *p_key = key;
}

uint32_t boardsPortTermRows(void)
{
  HANDLE                     err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD                      mode;
  CONSOLE_SCREEN_BUFFER_INFO info;

  // A console that takes the cursor sequences (Windows 10 on); older ones
  // get a line per event.
  if (err == INVALID_HANDLE_VALUE || !GetConsoleMode(err, &mode) ||
      !SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) ||
      !GetConsoleScreenBufferInfo(err, &info))
  {
    return 0;
  }
  return (uint32_t)(info.srWindow.Bottom - info.srWindow.Top + 1);
}

uint32_t boardsPortTermCols(void)
{
  CONSOLE_SCREEN_BUFFER_INFO info;

  // The window's width: what the user sees, and never more than the
  // buffer's, where lines wrap.
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info))
  {
    return 0;
  }
  return (uint32_t)(info.srWindow.Right - info.srWindow.Left + 1);
}
