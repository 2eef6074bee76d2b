// The process helpers that work the same on every platform.
#include "proc_port.h"

// The newline is removed from p->out but not stored in line, and text after it waits for the next
// call. On false, line is untouched and a partial line stays buffered.
bool procReadLine(proc_t *p, std::string *line, unsigned timeout_ms)
{
  unsigned start = nowMs();

  while (true)
  {
    size_t pos = p->out.find('\n');
    if (pos != std::string::npos)
    {
      *line = p->out.substr(0, pos);
      p->out.erase(0, pos + 1);
      return true;
    }
    unsigned spent = nowMs() - start;
    if (spent >= timeout_ms || p->out_fd < 0)
    {
      return false;
    }
    procPump(p, timeout_ms - spent);
  }
}

bool procWaitFor(proc_t *p, const std::string &text, unsigned timeout_ms)
{
  unsigned start = nowMs();

  while (p->out.find(text) == std::string::npos)
  {
    unsigned spent = nowMs() - start;
    // The buffer is searched before this test, so text already there counts even with timeout_ms
    // 0. One open stream is enough to keep waiting.
    if (spent >= timeout_ms || (p->out_fd < 0 && p->err_fd < 0))
    {
      return false;
    }
    procPump(p, timeout_ms - spent);
  }
  return true;
}

// A match that starts before index from does not count.
bool procWaitForErr(proc_t *p, const std::string &text, unsigned timeout_ms, size_t from)
{
  unsigned start = nowMs();

  while (p->err.find(text, from) == std::string::npos)
  {
    unsigned spent = nowMs() - start;
    if (spent >= timeout_ms || (p->out_fd < 0 && p->err_fd < 0))
    {
      return false;
    }
    procPump(p, timeout_ms - spent);
  }
  return true;
}

std::string loaderPath(void)
{
  return LOADER_PATH;
}
