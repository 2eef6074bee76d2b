#ifndef TESTS_WINE_WINE_RUN_H_
#define TESTS_WINE_WINE_RUN_H_

// Runs the Windows build of the tool under Wine on this host, beside the
// Linux build, so both can be held against the same simulator.
//
// WIN_LOADER_PATH is the .exe of a cross build; the build folder next to it
// holds the wine-run wrapper, which runs it in that build's own prefix.

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "proc.h"

namespace wine_run {

inline std::string winBuildDir(void)
{
  std::string exe = WIN_LOADER_PATH;
  return exe.substr(0, exe.rfind('/'));
}

inline std::string winePrefix(void)
{
  const char *p_env = getenv("WINEPREFIX");
  return (p_env != nullptr && p_env[0] != 0) ? p_env : winBuildDir() + "/wineprefix";
}

// Why the Windows tool cannot run here, or "" when it can.
inline std::string wineMissing(void)
{
  struct stat st;

  if (stat(WIN_LOADER_PATH, &st) != 0)
  {
    return std::string("no Windows build at ") + WIN_LOADER_PATH + " (tools/test-windows makes it)";
  }
  if (access((winBuildDir() + "/wine-run").c_str(), X_OK) != 0)
  {
    return "no wine-run wrapper beside " + std::string(WIN_LOADER_PATH);
  }
  if (stat((winePrefix() + "/dosdevices").c_str(), &st) != 0)
  {
    return "no Wine prefix at " + winePrefix() + " (tools/test-windows sets it up)";
  }
  return "";
}

// The Windows helper that hands a program Ctrl-Break or the console's close
// (tests/wine/console_event), built beside the tool.
inline std::string winConsoleEventPath(void)
{
  return winBuildDir() + "/tests/zov-console-event.exe";
}

// A COM name of the Wine prefix mapped to a Unix device for one test: Wine
// resolves \\.\COMn through the symbolic link dosdevices/comn.
#define WINE_SERIALCOMM_KEY "HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM"

// A Windows program of the prefix ("reg", ...) with its arguments.
inline std::vector<std::string> wineArgv(const std::vector<std::string> &args)
{
  std::vector<std::string> argv = {winBuildDir() + "/wine-run"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

struct wine_com_t
{
  std::string name;        // "COM37"
  std::string link;        // the link in dosdevices
  std::string serialcomm;  // its value in SERIALCOMM, when entered there

  wine_com_t()                              = default;
  wine_com_t(const wine_com_t &)            = delete;
  wine_com_t &operator=(const wine_com_t &) = delete;
  ~wine_com_t()
  {
    if (!serialcomm.empty())
    {
      procRun(wineArgv({"reg", "delete", WINE_SERIALCOMM_KEY, "/v", serialcomm, "/f"}), 30000);
    }
    if (!link.empty())
    {
      unlink(link.c_str());
    }
  }
};

// Takes the first free name from COM10 on; tests running in parallel each
// get their own, as creating the link is the claim.
inline bool wineComMap(wine_com_t *p_com, const std::string &target)
{
  for (int n = 10; n < 250; n++)
  {
    std::string link = winePrefix() + "/dosdevices/com" + std::to_string(n);
    if (symlink(target.c_str(), link.c_str()) == 0)
    {
      p_com->name = "COM" + std::to_string(n);
      p_com->link = link;
      return true;
    }
    if (errno != EEXIST)
    {
      return false;
    }
  }
  return false;
}

// Enters a mapped COM name in the registry's SERIALCOMM map, where Windows
// port drivers enter the ports they run; Wine enters there only the ports
// it found when its prefix started. The entry goes with p_com.
inline bool wineComRegister(wine_com_t *p_com)
{
  std::string   value = "\\Device\\ZovTest" + p_com->name;
  proc_result_t r     = procRun(wineArgv({"reg", "add", WINE_SERIALCOMM_KEY, "/v", value, "/t", "REG_SZ", "/d",
                                          p_com->name, "/f"}),
                                30000);
  if (r.status != 0)
  {
    return false;
  }
  p_com->serialcomm = value;
  return true;
}

// A COM name that no link maps (the open fails as on a PC without that port).
inline std::string wineComUnmapped(void)
{
  for (int n = 250; n > 10; n--)
  {
    struct stat st;
    std::string link = winePrefix() + "/dosdevices/com" + std::to_string(n);
    if (lstat(link.c_str(), &st) != 0)
    {
      return "COM" + std::to_string(n);
    }
  }
  return "COM251";
}

inline std::vector<std::string> winArgv(const std::vector<std::string> &args)
{
  std::vector<std::string> argv = {WIN_LOADER_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return wineArgv(argv);
}

inline std::vector<std::string> linuxArgv(const std::vector<std::string> &args)
{
  std::vector<std::string> argv = {loaderPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The Windows C runtime writes standard output in text mode, so every "\n"
// arrives as "\r\n"; a lone "\r" (progress figures) stays as it is.
inline std::string crlfToLf(const std::string &out)
{
  std::string s;

  for (size_t i = 0; i < out.size(); i++)
  {
    if (out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n')
    {
      continue;
    }
    s += out[i];
  }
  return s;
}

// Replaces every occurrence of from with to.
inline std::string replaceAll(std::string s, const std::string &from, const std::string &to)
{
  for (size_t at = s.find(from); !from.empty() && at != std::string::npos; at = s.find(from, at + to.size()))
  {
    s.replace(at, from.size(), to);
  }
  return s;
}

}  // namespace wine_run

#endif
