// A failure tells the user what happened and what to do, on standard error,
// while standard output stays the transcript it always was, byte for byte:
// a silent board, refusals, files and ports that cannot be opened, through
// the real tool against the simulator.
#include <gtest/gtest.h>

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <sstream>

#include "download_e2e.h"

namespace {

typedef std::function<std::string(const down_expect_t &)> out_fn_t;

// Placeholders: @SIM the simulated board's pty, @FILE the -f path, @NOPORT
// a port that is not there; in expected text also @USER (the user the tool
// runs as) and @PORTS (the line naming the ports --list-ports finds).
struct help_case_t
{
  const char              *name;
  std::vector<std::string> sim_args;
  std::string              file;        // "@IMAGE" a good image, "@MISSING" none, "@DIR" a folder
  std::string              port;        // "@SIM" or "@NOPORT"
  bool                     other_user;  // the tool runs as nobody; the port belongs to the group dialout
  out_fn_t                 out;         // the whole of standard output
  std::vector<std::string> err;         // pieces of standard error, in this order
};

std::string upToVersion(void)
{
  return downInfoOk() + downBeginOk() + downVersionOk();
}

// The transcript of a run that stopped before the image was shown.
std::string beforeImage(const down_expect_t &e)
{
  std::string out = "zorv-ovik-loader V231213R1\n\n";
  for (const std::string &line : e.echo)
  {
    out += line + "\n";
  }
  return out + "\n[ Download Begin.. ]\n\n" + downExit();
}

const std::string kIncomplete = "the firmware area is now incomplete";
const std::string kUntouched  = "nothing was erased or written: the board keeps the firmware it had\n";

// clang-format off
const help_case_t help_cases[] = {
  {"SilentBoard", {"--drop-every", "1"}, "@IMAGE", "@SIM", false,
   [](const down_expect_t &e) { return downHead(e) + "Fail : 0x0022\n" + downClosing() + downExit(); },
   {"0x0022 ERR_CMD_RX_TIMEOUT: no answer: check -p, -b (19200 when not given) and that the board is in its "
    "bootloader (with -m audio: running its audio firmware)\n",
    kUntouched}},
  {"VerifyRefused", {"--fail", "0x0A:0x11"}, "@IMAGE", "@SIM", false,
   [](const down_expect_t &e) {
     return downHead(e) + upToVersion() + downEraseOk() + downWriteOk(e.image.size(), 256) +
            "tag  write : OK\ntag  verify: Fail\n      err  : 0x0011\n" + downClosing() + downExit();
   },
   {"0x0011 ERR_BOOT_FW_CRC: the board computed another CRC for the image it received: flash again; if it "
    "repeats, check the line\n",
    kIncomplete}},
  {"EraseRefused", {"--fail", "0x07:0x0C"}, "@IMAGE", "@SIM", false,
   [](const down_expect_t &e) {
     return downHead(e) + upToVersion() + "firm erase : Fail, 0x000C\n" + downClosing() + downExit();
   },
   {"0x000C ERR_BOOT_FLASH_ERASE: the board could not erase its flash", kIncomplete}},
  {"RangeRefused", {"--fail", "0x07:0x0D"}, "@IMAGE", "@SIM", false,
   [](const down_expect_t &e) {
     return downHead(e) + upToVersion() + "firm erase : Fail, 0x000D\n" + downClosing() + downExit();
   },
   {"0x000D ERR_BOOT_WRONG_RANGE: the image does not fit the board's firmware area", kIncomplete}},
  {"MissingFile", {}, "@MISSING", "@SIM", false, beforeImage,
   {"Unable to open @FILE\n@FILE: No such file or directory\n"}},
  {"DirectoryAsFile", {}, "@DIR", "@SIM", false, beforeImage, {"Unable to open @FILE\n@FILE: Is a directory\n"}},
  {"PortWithoutPermission", {}, "@IMAGE", "@SIM", true,
   [](const down_expect_t &e) { return downFileHead(e) + "bootInit() Fail\n" + downExit(); },
   {"@SIM: open: Permission denied\n@SIM may be opened by the group dialout: join it with: sudo usermod -aG dialout "
    "@USER, then log in again\n"}},
  {"MissingPort", {}, "@IMAGE", "@NOPORT", false,
   [](const down_expect_t &e) { return downFileHead(e) + "bootInit() Fail\n" + downExit(); },
   {"@NOPORT: open: No such file or directory\n@PORTS\n"}},
};
// clang-format on

void PrintTo(const help_case_t &c, std::ostream *os)
{
  *os << c.name;
}

std::string replaceAll(std::string text, const std::string &from, const std::string &to)
{
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
  {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The line a missing port gets, from the ports --list-ports finds.
std::string portsLine(void)
{
  proc_result_t      r = procRun({loaderPath(), "--list-ports"}, 10000);
  std::istringstream in(r.out);
  std::string        names;

  for (std::string line; std::getline(in, line);)
  {
    names += (names.empty() ? "" : ", ") + line.substr(0, line.find('\t'));
  }
  return names.empty() ? "no serial port found: check that the board or its adapter is plugged in"
                       : "serial ports found: " + names + " (--list-ports tells them apart)";
}

// Runs the tool as nobody, with no group of root's, on a port of the group
// dialout: "" when that can be arranged, else why not.
std::string otherUserWhy(const std::string &port, std::vector<std::string> *p_argv)
{
  std::string   setpriv = procSystemProgram("setpriv");
  struct group *p_gr    = getgrnam("dialout");

  if (geteuid() != 0)
  {
    return "not root: the tool cannot be run as another user";
  }
  if (setpriv.empty() || p_gr == nullptr || getpwuid(65534) == nullptr)
  {
    return "no setpriv(1), no group dialout or no user 65534 to run the tool as";
  }
  if (chown(port.c_str(), 0, p_gr->gr_gid) != 0 || chmod(port.c_str(), 0660) != 0 ||
      chmod(tempDir().c_str(), 0755) != 0)
  {
    return "the port or the test's folder cannot be handed over: " + std::string(strerror(errno));
  }
  p_argv->insert(p_argv->begin(), {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  return "";
}

class FailureHelp : public ::testing::TestWithParam<help_case_t>
{
};

TEST_P(FailureHelp, StandardErrorSaysWhatToDo)
{
  const help_case_t       &c = GetParam();
  devsim_t                 sim;
  down_expect_t            e;
  std::vector<std::string> sim_args = downSimVersionArgs();

  sim_args.insert(sim_args.end(), c.sim_args.begin(), c.sim_args.end());
  ASSERT_TRUE(devsimStart(&sim, DEVSIM_PTY, sim_args));
  e.spec                        = imageSpecWithRecord();
  e.image                       = imageMake(e.spec);
  e.file                        = c.file == "@DIR"       ? tempDir()
                                  : c.file == "@MISSING" ? tempDir() + "/no-such-image.bin"
                                                         : writeTempFile(std::string("fw-help-") + c.name + ".bin", e.image);
  std::string port              = c.port == "@SIM" ? sim.endpoint : "/dev/ttyZOV-not-there";
  e.echo                        = {"-p " + port, "-f " + e.file};
  std::vector<std::string> argv = {loaderPath(), "-p", port, "-f", e.file};
  if (c.other_user)
  {
    std::string why = otherUserWhy(port, &argv);
    if (!why.empty())
    {
      devsimStop(&sim);
      GTEST_SKIP() << why;
    }
  }

  proc_result_t r       = procRun(argv, DOWN_RUN_TIMEOUT_MS);
  std::string   sim_err = devsimStop(&sim);

  ASSERT_FALSE(r.timed_out) << r.out;
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(downMaskTimes(r.out), c.out(e)) << "standard output is the transcript it always was";
  size_t at = 0;
  for (std::string piece : c.err)
  {
    struct passwd *p_pw = getpwuid(65534);
    for (const auto &sub : {std::make_pair("@FILE", e.file), std::make_pair("@SIM", port),
                            std::make_pair("@NOPORT", port),
                            std::make_pair("@USER", std::string(p_pw != nullptr ? p_pw->pw_name : "?"))})
    {
      piece = replaceAll(piece, sub.first, sub.second);
    }
    if (piece.find("@PORTS") != std::string::npos)
    {
      piece = replaceAll(piece, "@PORTS", portsLine());
    }
    size_t found = r.err.find(piece, at);
    EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << piece << "\nin:\n"
                                        << r.err;
    at = found == std::string::npos ? at : found + piece.size();
  }
  if (c.file != "@IMAGE" || c.port != "@SIM" || c.other_user)
  {
    EXPECT_EQ(devsimCount(sim_err, "requests"), 0) << "nothing reaches the board: " << sim_err;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FailureHelp, ::testing::ValuesIn(help_cases),
                         [](const ::testing::TestParamInfo<help_case_t> &info) { return info.param.name; });

}  // namespace
