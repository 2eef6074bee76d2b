/*
 * Runs the simulator as a child process, learns from its first output line where to reach it, and
 * later collects its stderr for devsimCount to search. The address fields are usable only after
 * devsimStart has returned true. devsimStop signals the child and leaves the rest to devsimWait,
 * which keeps the exit status and the text.
 */
#include "devsim.h"

#include <signal.h>
#include <stdlib.h>

#include <sstream>

// Sanitized test runs set this to an unsanitized build of the simulator: a
// board answers at full speed, and the audio job's 100 ms answer deadlines
// measure the tool, not a slowed peer.
#define DEVSIM_ENV "ZOV_TEST_DEVSIM"

std::string devsimPath(void)
{
  const char *p_env = getenv(DEVSIM_ENV);

  if (p_env != nullptr && p_env[0] != 0)
  {
    return p_env;
  }
#ifdef DEVSIM_PATH
  return DEVSIM_PATH;
#else
  return "devsim";
#endif
}

bool devsimStart(devsim_t *p_sim, devsim_link_t link, const std::vector<std::string> &args)
{
  std::vector<std::string> argv = {devsimPath()};
  proc_opts_t              opts;
  bool                     has_cap = false;

  *p_sim = devsim_t{};
  if (link == DEVSIM_PTY)
  {
    argv.push_back("--pty");
  }
  else
  {
    argv.push_back("--udp");
    // Port 0 makes the system choose a free port; the real one is read back from the endpoint
    // line.
    argv.push_back("127.0.0.1:0");
  }
  for (const std::string &a : args)
  {
    has_cap = has_cap || a == "--max-requests";
    argv.push_back(a);
  }
  if (!has_cap)
  {
    argv.push_back("--max-requests");
    argv.push_back("100000");
  }
  opts.stdin_null = true;
  if (!procStart(&p_sim->proc, argv, opts))
  {
    return false;
  }
  // A child that printed nothing useful is stopped here, so a failed start leaves no process
  // behind.
  if (!procReadLine(&p_sim->proc, &p_sim->endpoint, 5000) || p_sim->endpoint.empty())
  {
    devsimStop(p_sim, 1000);
    return false;
  }
  if (link == DEVSIM_UDP)
  {
    size_t colon = p_sim->endpoint.rfind(':');
    if (colon == std::string::npos)
    {
      devsimStop(p_sim, 1000);
      return false;
    }
    p_sim->addr = p_sim->endpoint.substr(0, colon);
    p_sim->port = atoi(p_sim->endpoint.c_str() + colon + 1);
  }
  return true;
}

std::string devsimWait(devsim_t *p_sim, unsigned timeout_ms)
{
  // With no child left to wait for, the text kept by an earlier wait is returned.
  if (p_sim->proc.pid <= 0)
  {
    return p_sim->proc.err;
  }
  proc_result_t r = procWait(&p_sim->proc, timeout_ms);
  p_sim->status   = r.status;
  p_sim->proc.err = r.err;
  return r.err;
}

std::string devsimStop(devsim_t *p_sim, unsigned timeout_ms)
{
  procSignal(&p_sim->proc, SIGTERM);
  return devsimWait(p_sim, timeout_ms);
}

long devsimCount(const std::string &err, const std::string &name)
{
  std::istringstream in(err);
  std::string        line;
  // The space ends the name, so "cmd 0x0008" does not match a line starting "cmd 0x00081".
  const std::string  key = name + " ";

  while (std::getline(in, line))
  {
    if (line.compare(0, key.size(), key) == 0)
    {
      return strtol(line.c_str() + key.size(), nullptr, 0);
    }
  }
  return -1;
}
