// zov-console-event EVENT TRIGGER PROGRAM [ARGUMENT...]
//
// A Windows helper of the Wine tests. Starts PROGRAM with its arguments and
// this helper's standard handles, waits until the file TRIGGER exists, then
// delivers the console control event EVENT (break: Ctrl-Break, close: the
// console window closed) to it the way the console itself does: a thread
// started in the program at the system's control routine (CtrlRoutine, the
// one that runs its SetConsoleCtrlHandler routines), with the event as its
// argument. Wine's GenerateConsoleCtrlEvent carries Ctrl-C alone, and a
// test has no console window to close; this reaches the same routines.
// Ends with the program's exit status (1 with a line on standard error when
// the helper itself fails, as when the program does not end in time).
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <string>

#define EVENT_WAIT_MS 60000

static int fail(const char *p_what)
{
  fprintf(stderr, "zov-console-event: %s (error %lu)\n", p_what, (unsigned long)GetLastError());
  return 1;
}

// An argument as the C runtime of the started program reads it back.
static std::string quote(const char *p_arg)
{
  std::string out     = "\"";
  size_t      slashes = 0;

  for (const char *p = p_arg; *p != 0; p++)
  {
    if (*p == '\\')
    {
      slashes++;
      continue;
    }
    out.append(*p == '"' ? slashes * 2 + 1 : slashes, '\\');
    slashes = 0;
    out += *p;
  }
  out.append(slashes * 2, '\\');
  return out + "\"";
}

static bool waitForFile(const char *p_path, HANDLE process)
{
  for (DWORD waited = 0; waited < EVENT_WAIT_MS; waited += 20)
  {
    if (GetFileAttributesA(p_path) != INVALID_FILE_ATTRIBUTES)
    {
      return true;
    }
    if (WaitForSingleObject(process, 20) == WAIT_OBJECT_0)
    {
      return false;
    }
  }
  return false;
}

int main(int argc, char **argv)
{
  STARTUPINFOA        si = {};
  PROCESS_INFORMATION pi = {};
  std::string         cmd;
  DWORD               event;
  DWORD               status = 1;

  if (argc < 4 || (strcmp(argv[1], "break") != 0 && strcmp(argv[1], "close") != 0))
  {
    fprintf(stderr, "usage: zov-console-event break|close TRIGGER PROGRAM [ARGUMENT...]\n");
    return 1;
  }
  event = strcmp(argv[1], "break") == 0 ? CTRL_BREAK_EVENT : CTRL_CLOSE_EVENT;
  for (int i = 3; i < argc; i++)
  {
    cmd += (i > 3 ? " " : "") + quote(argv[i]);
  }
  si.cb         = sizeof(si);
  si.dwFlags    = STARTF_USESTDHANDLES;
  si.hStdInput  = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError  = GetStdHandle(STD_ERROR_HANDLE);
  for (HANDLE h : {si.hStdInput, si.hStdOutput, si.hStdError})
  {
    SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  if (!CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
  {
    return fail("the program does not start");
  }
  if (!waitForFile(argv[2], pi.hProcess))
  {
    TerminateProcess(pi.hProcess, 1);
    return fail("the program ended, or the trigger never came");
  }
  // kernel32's CtrlRoutine forwards to kernelbase's, which sits at the same
  // address in every process of the session.
  FARPROC                routine = GetProcAddress(GetModuleHandleA("kernelbase.dll"), "CtrlRoutine");
  LPTHREAD_START_ROUTINE start;
  memcpy(&start, &routine, sizeof(start));  // the exported routine takes the event as its one argument
  HANDLE thread = routine == nullptr ? nullptr
                                     : CreateRemoteThread(pi.hProcess, nullptr, 0, start, (LPVOID)(DWORD_PTR)event, 0,
                                                          nullptr);
  if (thread == nullptr)
  {
    TerminateProcess(pi.hProcess, 1);
    return fail("the event cannot be delivered");
  }
  CloseHandle(thread);
  if (WaitForSingleObject(pi.hProcess, EVENT_WAIT_MS) != WAIT_OBJECT_0)
  {
    TerminateProcess(pi.hProcess, 1);
    return fail("the program did not end after the event");
  }
  GetExitCodeProcess(pi.hProcess, &status);
  return (int)status;
}
