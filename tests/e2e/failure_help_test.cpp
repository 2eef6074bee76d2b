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

#include "audio_run.h"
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
    "bootloader\n",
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

// Hints fit the run: each names only the options, jobs and parts the run
// has. Placeholders: @EP the simulated board (its pty, or ADDR:PORT over
// UDP), @FILE an image with its version record, @AREA a firmware area that
// holds it, @OUT a file to save, @WAV a WAV file, @LOG a log folder.
struct fit_case_t
{
  const char              *name;
  devsim_link_t            link;
  std::vector<std::string> sim_args;
  std::vector<std::string> args;   // after the tool's path
  std::vector<std::string> says;   // pieces of standard error, in this order
  std::vector<std::string> never;  // words standard error must not hold
};

void PrintTo(const fit_case_t &c, std::ostream *os)
{
  *os << c.name;
}

// The firmware area of a board flashed with image.
std::string areaOf(const std::string &image)
{
  std::string area(1024, '\xFF');
  uint32_t    fields[5] = {0x54414720, 1024, (uint32_t)image.size(), imageCrc(image), 0};
  for (int i = 0; i < 20; i++)
  {
    area[i] = (char)(fields[i / 4] >> (8 * (i % 4)));
  }
  return area + image;
}

std::string fitImage(void)
{
  image_spec_t spec;
  spec.length = 9000;
  return imageMake(spec);
}

// clang-format off
const fit_case_t fit_cases[] = {
  // A range the board refuses: the job's own options, never -f.
  {"ReadRawOutOfRange", DEVSIM_PTY, {}, {"-p", "@EP", "--read", "@OUT", "--read-raw", "0xFFF00", "0x400"},
   {"0x000D ERR_BOOT_WRONG_RANGE: the range asked for lies outside the board's firmware area: check START and LEN "
    "of --read-raw\n"},
   {"-f"}},
  {"ReadOfATagBeyondTheArea", DEVSIM_PTY, {"--flash-in", "@AREA", "--tag-size", "4194304"}, {"-p", "@EP", "--read", "@OUT"},
   {"0x000D ERR_BOOT_WRONG_RANGE: the range the board's tag names lies outside its firmware area: the tag is not to "
    "be trusted\n"},
   {"-f", "flash again"}},
  {"CompareBeyondTheArea", DEVSIM_UDP, {"--flash-size", "4096"}, {"-m", "udp", "-p", "@EP", "--compare", "@FILE"},
   {"0x000D ERR_BOOT_WRONG_RANGE: the image does not fit the board's firmware area: check that --compare names "
    "this board's image\n"},
   {"-f", "-b", "cable"}},
  // Over UDP: the network and the board's address, never -b or a cable.
  {"DamagedAnswerOverUdp", DEVSIM_UDP, {"--corrupt", "0x0D"}, {"-m", "udp", "-p", "@EP", "-f", "@FILE"},
   {"0x0021 ERR_CMD_CHECKSUM: an answer arrived damaged (bad checksum): check the network to @EP\n"},
   {"-b", "cable"}},
  {"NoAnswerOverUdp", DEVSIM_UDP, {"--drop-every", "1"}, {"-m", "udp", "-p", "@EP", "-f", "@FILE"},
   {"0x0022 ERR_CMD_RX_TIMEOUT: no answer: check -p (@EP), the network to it and that the board is in its "
    "bootloader\n"},
   {"-b", "audio"}},
  {"OverlongAnswerOverUdp", DEVSIM_UDP, {"--overlong", "0x00"}, {"-m", "udp", "-p", "@EP", "--info"},
   {"0x0020 ERR_CMD_MAX_LENGTH: an answer announced more than 2048 bytes: another protocol on the network: check "
    "that @EP is a board of this tool\n"},
   {"-b", "cable", "flash"}},
  // A stream flashes nothing, and over UDP has no baud rate.
  {"StreamRoomRefusedOverUdp", DEVSIM_UDP, {"--fail", "0x23:0x000F"}, {"-m", "audio", "-p", "@EP", "-f", "@WAV"},
   {"0x000F ERR_BOOT_BUF_OVF: the board's buffer overflowed: stream again; if it repeats, "
    "power-cycle the board\n"},
   {"flash", "-b"}},
  {"StreamUnansweredOverSerial", DEVSIM_PTY, {"--drop-every", "1"}, {"-m", "audio", "-p", "@EP", "-f", "@WAV"},
   {"0x0022 ERR_CMD_RX_TIMEOUT: no answer: check -p, -b (19200 when not given) and that the board runs its audio "
    "firmware\n"},
   {"bootloader", "flash"}},
  {"StreamUnknownCommand", DEVSIM_PTY, {"--fail", "0x21:0x000A"}, {"-m", "audio", "-p", "@EP", "-f", "@WAV"},
   {"0x000A ERR_BOOT_WRONG_CMD: the board's firmware does not know the command: check that the board runs this "
    "tool's audio firmware\n"},
   {"bootloader", "flash"}},
  // --boards names a board by the list, not by -p.
  {"BoardsNoAnswerOverUdp", DEVSIM_UDP, {"--drop-every", "1"}, {"-m", "udp", "-f", "@FILE", "--boards", "@EP", "--log-dir", "@LOG"},
   {"0x0022 ERR_CMD_RX_TIMEOUT: no answer: check the board's name in --boards, the network to it and that the "
    "board is in its bootloader\n"},
   {"-p", "-b"}},
  // An answer carries no address: what differs is the answer.
  {"ReadBackAnswerDiffers", DEVSIM_UDP, {"--misplace-read", "2"}, {"-m", "udp", "-p", "@EP", "-f", "@FILE", "--read-back"},
   {"read back: the answer for 0x", "was written", "misplaced on the network", "check the network to @EP and "
    "the board's flash\n"},
   {"the board holds", "-b"}},
  {"CompareAnswerDiffers", DEVSIM_PTY, {"--flash-in", "@AREA", "--misplace-read", "3"}, {"-p", "@EP", "--compare", "@FILE"},
   {"the answer for 0x", " held 0x"},
   {"the board holds 0x"}},
};
// clang-format on

class HintsFit : public ::testing::TestWithParam<fit_case_t>
{
};

TEST_P(HintsFit, NameOnlyWhatTheRunHas)
{
  const fit_case_t &c    = GetParam();
  std::string       tag  = std::string("fit-") + c.name;
  std::string       file = writeTempFile(tag + ".bin", fitImage());
  devsim_t          sim;
  auto              fill = [&](std::string text, const std::string &ep) {
    std::vector<std::pair<std::string, std::string>> subs = {
      {"@EP", ep},
      {"@FILE", file},
      {"@OUT", tempDir() + "/" + tag + ".out"},
      {"@WAV", writeTempFile(tag + ".wav", audio_e2e::makeRawWav(2, 8000, 1024 + 8000))},
      {"@LOG", tempDir() + "/" + tag + "-logs"},
      {"@AREA", writeTempFile(tag + "-area.bin", areaOf(fitImage()))},
    };
    for (const auto &sub : subs)
    {
      if (text.find(sub.first) != std::string::npos)
      {
        text = replaceAll(text, sub.first, sub.second);
      }
    }
    return text;
  };
  std::vector<std::string> sim_args = downSimVersionArgs();
  for (const std::string &arg : c.sim_args)
  {
    sim_args.push_back(fill(arg, ""));
  }
  ASSERT_TRUE(devsimStart(&sim, c.link, sim_args));
  std::vector<std::string> argv = {loaderPath()};
  for (const std::string &arg : c.args)
  {
    argv.push_back(fill(arg, sim.endpoint));
  }
  proc_opts_t opts;
  opts.stdin_null = true;
  proc_result_t r = procRun(argv, DOWN_RUN_TIMEOUT_MS, opts);
  devsimStop(&sim);

  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  size_t at = 0;
  for (const std::string &piece : c.says)
  {
    std::string want  = fill(piece, sim.endpoint);
    size_t      found = r.err.find(want, at);
    EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << want << "\nin:\n"
                                        << r.err;
    at = found == std::string::npos ? at : found + want.size();
  }
  for (const std::string &word : c.never)
  {
    // A word of a hint, not a part of a path or an address.
    std::string text = replaceAll(replaceAll(r.err, file, "FILE"), sim.endpoint, "BOARD");
    EXPECT_EQ(text.find(" " + word), std::string::npos) << "names " << word << ":\n"
                                                        << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, HintsFit, ::testing::ValuesIn(fit_cases),
                         [](const ::testing::TestParamInfo<fit_case_t> &info) { return info.param.name; });

// A raw image rewritten on disk while it is sent (same length, other bytes
// from the 40th KiB): the tool read other bytes than it measured, so it
// names the file as changed instead of letting the board's verify blame
// the line, and the board is never asked to verify or update.
TEST(HintsFitFile, ImageChangedWhileItWasSent)
{
  image_spec_t spec;
  spec.length       = 64 * 1024;
  std::string image = imageMake(spec);
  std::string file  = writeTempFile("fit-changing.bin", image);
  devsim_t    sim;
  proc_t      tool;
  proc_opts_t opts;

  // The second block's answer is held a second: time to rewrite the file.
  std::vector<std::string> sim_args = downSimVersionArgs();
  sim_args.insert(sim_args.end(), {"--delay-ms", "1000:0x08@2:1"});
  ASSERT_TRUE(devsimStart(&sim, DEVSIM_PTY, sim_args));
  opts.stdin_null = true;
  ASSERT_TRUE(procStart(&tool, {loaderPath(), "-p", sim.endpoint, "-f", file}, opts));
  bool        is_writing = procWaitFor(&tool, "firm write : ", 20000);
  std::string changed    = image;
  for (size_t i = 40 * 1024; i < 41 * 1024; i++)
  {
    changed[i] = (char)~changed[i];
  }
  FILE *fp        = fopen(file.c_str(), "r+b");
  bool  is_change = fp != nullptr && fwrite(changed.data(), 1, changed.size(), fp) == changed.size();
  if (fp != nullptr)
  {
    fclose(fp);
  }
  proc_result_t r       = procWait(&tool, DOWN_RUN_TIMEOUT_MS);
  std::string   sim_err = devsimStop(&sim);
  ASSERT_TRUE(is_writing) << r.out << r.err;
  ASSERT_TRUE(is_change) << "the file could not be rewritten";

  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("the image file changed while it was being sent: " + file + ": the 65536 bytes sent have "
                                                                                   "CRC-16 0x"),
            std::string::npos)
    << r.err;
  EXPECT_EQ(r.err.find("check the line"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("firm write : OK"), std::string::npos) << r.out;
  EXPECT_EQ(downSimCount(sim_err, "cmd 0x000A"), 0) << "verify was asked";
  EXPECT_EQ(downSimCount(sim_err, "cmd 0x000B"), 0) << "update was asked";
  EXPECT_NE(r.err.find("the firmware area is now incomplete"), std::string::npos) << r.err;
}

}  // namespace
