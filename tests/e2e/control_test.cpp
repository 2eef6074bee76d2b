// Control of the board through the real tool and the simulator, over a
// pseudo-terminal and UDP loopback: --confirm-boot against boards that
// start the image, never start, or start another version; --jump alone and
// after --compare and --skip-same; --erase with and without --yes;
// --dry-run, which sends nothing that changes the board; the reset lines,
// refused over UDP and failing on a port that has none.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "download_e2e.h"

namespace {

#define CTL_TIMEOUT_MS 30000

// A board's transcript and what it was asked, once the tool has ended.
struct ctl_run_t
{
  proc_result_t tool;
  std::string   sim_err;
  std::string   flash;  // its area at its exit
  std::string   image;
  std::string   file;
};

std::string ctlTag(const std::string &what)
{
  return downRunTag() + "-" + what;
}

// A simulator (board) holding area ("" erased), the tool run with args
// (and -m udp, -p) against it; then with then_args, when given, against
// the same board (its output in *p_then).
ctl_run_t ctlRun(devsim_link_t link, const std::string &area, const std::vector<std::string> &sim_args,
                 const std::vector<std::string> &args, const std::vector<std::string> &then_args = {},
                 proc_result_t *p_then = nullptr)
{
  ctl_run_t                r;
  devsim_t                 sim;
  std::vector<std::string> sa = {"-v", "--flash-out", tempDir() + "/flash-" + ctlTag("out") + ".bin"};

  r.flash = sa.back();
  if (!area.empty())
  {
    sa.insert(sa.end(), {"--flash-in", writeTempFile("area-" + ctlTag("in") + ".bin", area)});
  }
  sa.insert(sa.end(), sim_args.begin(), sim_args.end());
  EXPECT_TRUE(devsimStart(&sim, link, sa));
  std::vector<std::string> argv = {loaderPath()};
  if (link == DEVSIM_UDP)
  {
    argv.insert(argv.end(), {"-m", "udp"});
  }
  argv.insert(argv.end(), {"-p", sim.endpoint});
  std::vector<std::string> then = argv;
  argv.insert(argv.end(), args.begin(), args.end());
  r.tool = procRun(argv, CTL_TIMEOUT_MS);
  if (p_then != nullptr)
  {
    then.insert(then.end(), then_args.begin(), then_args.end());
    *p_then = procRun(then, CTL_TIMEOUT_MS);
  }
  r.sim_err = devsimStop(&sim);
  r.flash   = downReadFile(r.flash);
  return r;
}

struct ctl_image_t
{
  std::string image;
  std::string file;
};

ctl_image_t ctlImage(void)
{
  image_spec_t spec = imageSpecWithRecord();
  ctl_image_t  img;

  spec.length  = 3000;
  spec.version = "V260101R1";
  img.image    = imageMake(spec);
  img.file     = writeTempFile("fw-" + ctlTag("img") + ".bin", img.image);
  return img;
}

long ctlCount(const ctl_run_t &r, unsigned cmd)
{
  char name[16];
  snprintf(name, sizeof(name), "cmd 0x%04X", cmd);
  return downSimCount(r.sim_err, name);
}

bool has(const std::string &text, const std::string &part)
{
  return text.find(part) != std::string::npos;
}

class Control : public ::testing::TestWithParam<devsim_link_t>
{
};

// The download's boot check against boards that start the image, never
// start anything, come back in the bootloader, or start another version.
TEST_P(Control, ConfirmBootSeesTheImageRunOrFails)
{
  ctl_image_t img = ctlImage();
  struct
  {
    const char              *name;
    std::vector<std::string> sim;
    int                      status;
    const char              *line;
  } cases[] = {
    {"boots", {"--boot-ms", "300"}, 0, "boot check : OK, V260101R1, "},
    {"never", {"--boot-ms", "100000"}, 1, "boot check : Fail, no answer (0x0022)\n"},
    {"bootloader", {"--boot-ms", "200", "--boot-fail"}, 1, "boot check : Fail, bootloader mode\n"},
    {"other", {"--boot-ms", "200", "--boot-as", "V9"}, 1, "boot check : Fail, firmware mode, V9\n"},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    std::string report = tempDir() + "/report-" + ctlTag(c.name) + ".json";
    ctl_run_t   r      = ctlRun(GetParam(), "", c.sim, {"-f", img.file, "--confirm-boot=2", "--report", report});
    EXPECT_EQ(r.tool.status, c.status) << r.tool.out << r.tool.err;
    EXPECT_TRUE(has(r.tool.out, "firm update: OK")) << r.tool.out;
    EXPECT_TRUE(has(r.tool.out, std::string("[ Wait, Reset Booting.. ]\n") + c.line)) << r.tool.out;
    EXPECT_TRUE(has(r.tool.out, "\n[ Download End.. ]\n\nexit\n")) << r.tool.out;
    EXPECT_EQ(downCheckArea(r.flash, img.image), "");
    nlohmann::json j = nlohmann::json::parse(downReadFile(report), nullptr, false);
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j["boot_check"]["ok"], c.status == 0);
    EXPECT_EQ(j["control"]["confirm_boot_s"], 2);
    EXPECT_EQ(j["status"], c.status);
    for (const auto &step : j["steps"])
    {
      if (step["name"] == "boot_check")
      {
        EXPECT_EQ(step["outcome"], c.status == 0 ? "ok" : "fail");
      }
    }
  }
}

// Without --confirm-boot the board's restart changes nothing: the fixed
// wait, no read info after the update.
TEST_P(Control, WithoutConfirmBootTheWaitIsTheFixedOne)
{
  ctl_image_t img = ctlImage();
  ctl_run_t   r   = ctlRun(GetParam(), "", {"--boot-ms", "100"}, {"-f", img.file});

  EXPECT_EQ(r.tool.status, 0) << r.tool.out << r.tool.err;
  EXPECT_TRUE(has(r.tool.out, "firm update: OK, #ms\n\n[ Wait, Reset Booting.. ]\n\n[ Download End.. ]") ||
              has(downMaskTimes(r.tool.out), "firm update: OK, #ms\n\n[ Wait, Reset Booting.. ]\n\n[ Download End.. ]"))
    << r.tool.out;
  EXPECT_FALSE(has(r.tool.out, "boot check"));
  EXPECT_EQ(ctlCount(r, 0x0006), 0);
}

// --jump alone on a board in its bootloader, with the boot check; on one
// in firmware mode nothing is sent; and after --compare and --skip-same
// that found the image.
TEST_P(Control, JumpStartsTheFirmwareTheBoardHolds)
{
  ctl_image_t img  = ctlImage();
  std::string area = downFlashArea(img.image);

  ctl_run_t r = ctlRun(GetParam(), area, {"--boot-ms", "200"}, {"--jump", "--confirm-boot=3"});
  EXPECT_EQ(r.tool.status, 0) << r.tool.out << r.tool.err;
  EXPECT_TRUE(has(r.tool.out, "firm jump  : OK, ")) << r.tool.out;
  EXPECT_TRUE(has(r.tool.out, "boot check : OK, V260101R1, ")) << r.tool.out;
  EXPECT_TRUE(has(r.tool.out, "\n[ Jump End.. ]\n\nexit\n")) << r.tool.out;
  EXPECT_EQ(ctlCount(r, 0x000C), 1);
  EXPECT_EQ(ctlCount(r, 0x0007) + ctlCount(r, 0x0008) + ctlCount(r, 0x000B), 0);

  r = ctlRun(GetParam(), area, {"--mode", "1"}, {"--jump"});
  EXPECT_EQ(r.tool.status, 0) << r.tool.out << r.tool.err;
  EXPECT_TRUE(has(r.tool.out, "firm jump  : not sent: the board runs its firmware\n")) << r.tool.out;
  EXPECT_EQ(ctlCount(r, 0x000C), 0);

  r = ctlRun(GetParam(), area, {"--boot-ms", "200"}, {"--compare", img.file, "--jump", "--confirm-boot=3"});
  EXPECT_EQ(r.tool.status, 0) << r.tool.out << r.tool.err;
  EXPECT_TRUE(has(r.tool.out, "compare    : identical\n")) << r.tool.out;
  EXPECT_TRUE(has(r.tool.out, "boot check : OK, V260101R1, ")) << r.tool.out;
  EXPECT_EQ(ctlCount(r, 0x000C), 1);

  // A board that holds another image is compared and not started.
  std::string other = img.image;
  other[1500] ^= 0x01;
  r = ctlRun(GetParam(), downFlashArea(other), {}, {"--compare", img.file, "--jump"});
  EXPECT_EQ(r.tool.status, 1) << r.tool.out;
  EXPECT_EQ(ctlCount(r, 0x000C), 0);

  r = ctlRun(GetParam(), area, {"--boot-ms", "200"}, {"-f", img.file, "--skip-same", "--jump", "--confirm-boot=3"});
  EXPECT_EQ(r.tool.status, 0) << r.tool.out << r.tool.err;
  EXPECT_TRUE(has(r.tool.out, "firm same  : the board holds this image")) << r.tool.out;
  EXPECT_TRUE(has(r.tool.out, "boot check : OK, V260101R1, ")) << r.tool.out;
  EXPECT_EQ(ctlCount(r, 0x000C), 1);
  EXPECT_EQ(ctlCount(r, 0x0007), 0);

  // A jump the bootloader refuses: status 1, no boot check.
  r = ctlRun(GetParam(), area, {"--boot-ms", "200", "--fail", "0x0C:0x12"}, {"--jump", "--confirm-boot=3"});
  EXPECT_EQ(r.tool.status, 1) << r.tool.out;
  EXPECT_TRUE(has(r.tool.out, "firm jump  : Fail\n      err  : 0x0012\n")) << r.tool.out;
  EXPECT_FALSE(has(r.tool.out, "boot check"));
}

// --erase is refused without --yes (nothing sent); with it the tag and the
// image are gone, and --info shows no image.
TEST_P(Control, EraseOnlyWithYesAndTheImageIsGone)
{
  ctl_image_t img  = ctlImage();
  std::string area = downFlashArea(img.image);

  ctl_run_t r = ctlRun(GetParam(), area, {}, {"--erase"});
  EXPECT_EQ(r.tool.status, 2);
  EXPECT_TRUE(has(r.tool.err, "--erase clears the board's firmware: give --yes beside it")) << r.tool.err;
  EXPECT_EQ(devsimCount(r.sim_err, "requests"), 0);
  EXPECT_EQ(r.flash.substr(0, area.size()), area);

  // The board it leaves: --info shows no image.
  proc_result_t info;
  r = ctlRun(GetParam(), area, {}, {"--erase", "--yes"}, {"--info"}, &info);
  EXPECT_EQ(r.tool.status, 0) << r.tool.out << r.tool.err;
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_TRUE(has(info.out, "\tbootloader\tZOV-BOOT\tB231201R1\t-\t-\n")) << info.out;
  EXPECT_TRUE(has(r.tool.out, "firm erase : OK, ")) << r.tool.out;
  EXPECT_EQ(r.flash.find_first_not_of('\xFF'), std::string::npos) << "the tag and the image are not all erased";
  EXPECT_EQ(ctlCount(r, 0x0007), 1);
  EXPECT_EQ(ctlCount(r, 0x0008), 0);
  // In a session of its own, as a download's erase is.
  EXPECT_EQ(ctlCount(r, 0x000D), 1);
  EXPECT_EQ(ctlCount(r, 0x000E), 1);

  // A board whose tag names no image: only the tag block (whose bytes past
  // the tag record are not blank here), the rest as it was.
  std::string untagged = area;
  untagged.replace(20, 1024 - 20, 1024 - 20, '\x5A');
  r = ctlRun(GetParam(), untagged, {"--no-tag"}, {"--erase", "--yes"});
  EXPECT_EQ(r.tool.status, 0) << r.tool.out << r.tool.err;
  EXPECT_TRUE(has(r.tool.err, "the board's tag names no image: only the tag block (0x00000000 to 0x000003FF)"))
    << r.tool.err;
  EXPECT_EQ(r.flash.substr(0, 1024), std::string(1024, '\xFF'));
  EXPECT_EQ(r.flash.substr(1024, area.size() - 1024), area.substr(1024));

  // An erase the board refuses: no OK, status 1, the area as it was.
  r = ctlRun(GetParam(), area, {"--fail", "0x07:0x0C"}, {"--erase", "--yes"});
  EXPECT_EQ(r.tool.status, 1) << r.tool.out << r.tool.err;
  EXPECT_TRUE(has(r.tool.out, "firm erase : Fail, 0x000C\n")) << r.tool.out;
  EXPECT_EQ(r.flash.substr(0, area.size()), area);

  // A length of its own: only that much, the rest as it was.
  r = ctlRun(GetParam(), area, {}, {"--erase", "--yes", "--erase-len", "2048"});
  EXPECT_EQ(r.tool.status, 0) << r.tool.out << r.tool.err;
  EXPECT_EQ(r.flash.substr(0, 2048), std::string(2048, '\xFF'));
  EXPECT_EQ(r.flash.substr(2048, area.size() - 2048), area.substr(2048));
  EXPECT_EQ(ctlCount(r, 0x0009), 0) << "the tag was read though the length was given";
}

// --dry-run sends nothing that changes the board: only read info, read
// version, the tag's and the range's reads (and verify with --skip-same).
TEST_P(Control, DryRunChangesNothing)
{
  ctl_image_t    img       = ctlImage();
  std::string    area      = downFlashArea(img.image);
  const unsigned changes[] = {0x0007, 0x0008, 0x000B, 0x000C, 0x000D, 0x000E};
  struct
  {
    const char              *name;
    std::string              area;
    std::vector<std::string> args;
    int                      status;
    const char              *line;
  } cases[] = {
    {"download", "", {"-f", img.file, "--dry-run"}, 0, "dry run    : would erase 0x00000000 to 0x00000FB7, write 3000 bytes at 0x00000400 and the tag at "
                                                       "0x00000000, verify and update; nothing was erased or written\n"},
    {"skip_same", area, {"-f", img.file, "--skip-same", "--dry-run"}, 0, "dry run    : would start the firmware the board holds (jump); nothing was sent to change the board\n"},
    {"erase", area, {"--erase", "--yes", "--dry-run"}, 0, "dry run    : would erase 0x00000000 to 0x00000FB7; nothing was erased or written\n"},
    {"jump", area, {"--jump", "--dry-run"}, 0, "dry run    : would start the firmware the board holds (jump)"},
    {"compare_jump", area, {"--compare", img.file, "--jump", "--dry-run"}, 0, "dry run    : would start the firmware the board holds (jump)"},
    // An area too small for the image: the range check says so.
    {"too_big", "", {"-f", img.file, "--dry-run"}, 1, "range check: Fail, 0x000D\n"},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    std::vector<std::string> sim;
    if (std::string(c.name) == "too_big")
    {
      sim = {"--flash-size", "2048"};
    }
    ctl_run_t r = ctlRun(GetParam(), c.area, sim, c.args);
    EXPECT_EQ(r.tool.status, c.status) << r.tool.out << r.tool.err;
    EXPECT_TRUE(has(r.tool.out, c.line)) << r.tool.out;
    EXPECT_FALSE(has(r.tool.out, "[ Wait, Reset Booting.. ]")) << r.tool.out;
    for (unsigned cmd : changes)
    {
      EXPECT_EQ(ctlCount(r, cmd), 0) << "request 0x" << std::hex << cmd << " sent in a dry run\n"
                                     << r.sim_err;
    }
    EXPECT_GT(ctlCount(r, 0x0000), 0);
    EXPECT_EQ(r.flash.substr(0, c.area.size()), c.area);
  }
}

// The reset lines: refused over UDP before anything is sent; a port that
// has none (a pseudo-terminal) fails the run before read info.
TEST_P(Control, ResetLinesNeedASerialPortThatHasThem)
{
  ctl_image_t img = ctlImage();
  ctl_run_t   r   = ctlRun(GetParam(), "", {}, {"-f", img.file, "--reset", "dtr-rts"});

  // Over UDP the command line is refused; a port without the lines fails.
  EXPECT_EQ(r.tool.status, GetParam() == DEVSIM_UDP ? 2 : 1) << r.tool.out << r.tool.err;
  EXPECT_EQ(devsimCount(r.sim_err, "requests"), 0) << r.sim_err;
  if (GetParam() == DEVSIM_UDP)
  {
    EXPECT_TRUE(has(r.tool.err, "--reset pulses a modem line of a serial port: a board over UDP has none"))
      << r.tool.err;
  }
  else
  {
    EXPECT_TRUE(has(r.tool.err, "--reset dtr-rts: the port did not take its modem lines")) << r.tool.err;
    EXPECT_TRUE(has(r.tool.err, "nothing was erased or written")) << r.tool.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Links, Control, ::testing::Values(DEVSIM_PTY, DEVSIM_UDP),
                         [](const ::testing::TestParamInfo<devsim_link_t> &info) {
                           return info.param == DEVSIM_PTY ? "serial" : "udp";
                         });

}  // namespace

namespace {

// The port "devsim: firmware at ADDR:PORT" names on the simulator's stderr.
std::string ctlFirmwarePeer(const std::string &sim_err)
{
  static const std::string key = "devsim: firmware at ";
  size_t                   at  = sim_err.find(key);
  return at == std::string::npos ? "" : sim_err.substr(at + key.size(), sim_err.find('\n', at) - at - key.size());
}

// Over UDP a board's new firmware may answer from another port of its
// address: the boot check follows it there (the version record is asked
// at the firmware's port, the report names it), and a stranger on another
// address that sends the same answers first is not followed.
TEST(ControlUdp, ConfirmBootFollowsTheBoardToItsFirmwarePort)
{
  ctl_image_t img = ctlImage();
  struct
  {
    const char              *name;
    std::vector<std::string> sim;
  } cases[] = {
    {"port", {"--boot-ms", "300", "--boot-port", "0"}},
    {"stranger", {"--boot-ms", "300", "--boot-port", "0", "--boot-stranger", "127.0.0.2"}},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    std::string report = tempDir() + "/report-" + ctlTag(c.name) + ".json";
    ctl_run_t   r      = ctlRun(DEVSIM_UDP, "", c.sim, {"-f", img.file, "--confirm-boot=3", "--report", report});
    std::string fw     = ctlFirmwarePeer(r.sim_err);
    EXPECT_EQ(r.tool.status, 0) << r.tool.out << r.tool.err << r.sim_err;
    EXPECT_TRUE(has(r.tool.out, "[ Wait, Reset Booting.. ]\nboot check : OK, V260101R1, ")) << r.tool.out;
    ASSERT_NE(fw, "") << r.sim_err;
    EXPECT_GE(devsimCount(r.sim_err, "firmware port requests"), 1) << r.sim_err;
    EXPECT_EQ(devsimCount(r.sim_err, "stranger requests"), 0) << r.sim_err;
    if (std::string(c.name) == "stranger")
    {
      EXPECT_GE(devsimCount(r.sim_err, "stranger answers"), 1) << "the stranger sent nothing\n"
                                                               << r.sim_err;
    }
    nlohmann::json j = nlohmann::json::parse(downReadFile(report), nullptr, false);
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j["boot_check"]["peer"], fw);
    EXPECT_NE(j["peer"], fw) << "the bootloader answered from the firmware's port";
  }
}

}  // namespace

namespace {

// --boards hands --confirm-boot to each board's run, and a board whose
// boot check failed is no flashed board, though its update answered OK.
TEST(ControlBoards, EachBoardIsCheckedForItsStart)
{
  ctl_image_t img = ctlImage();
  devsim_t    good;
  devsim_t    other;

  ASSERT_TRUE(devsimStart(&good, DEVSIM_PTY, {"--boot-ms", "200"}));
  ASSERT_TRUE(devsimStart(&other, DEVSIM_PTY, {"--boot-ms", "200", "--boot-as", "V2"}));
  std::string   dir = tempDir() + "/boards-" + ctlTag("logs");
  proc_result_t r   = procRun({loaderPath(), "-f", img.file, "--boards", good.endpoint + "," + other.endpoint,
                               "--confirm-boot=3", "--log-dir", dir},
                              CTL_TIMEOUT_MS);
  devsimStop(&good);
  devsimStop(&other);

  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(has(r.out, good.endpoint + "\tok\t-\t0x0000\t")) << r.out;
  EXPECT_TRUE(has(r.out, other.endpoint + "\tfail\tboot_check\t0x0012\t")) << r.out;
}

}  // namespace

namespace {

// Ctrl-C in the boot check: the run stops at once (status 130), says that
// the board took the update and that its start was not seen, and the
// report marks the boot check interrupted.
TEST(ControlInterrupt, CtrlCInTheBootCheck)
{
  ctl_image_t img = ctlImage();
  devsim_t    sim;
  proc_t      tool;
  std::string report = tempDir() + "/report-" + ctlTag("int") + ".json";

  ASSERT_TRUE(devsimStart(&sim, DEVSIM_PTY, {"--boot-ms", "100000"}));
  ASSERT_TRUE(procStart(&tool, {loaderPath(), "-p", sim.endpoint, "-f", img.file, "--confirm-boot=60", "--report",
                                report}));
  ASSERT_TRUE(procWaitFor(&tool, "[ Wait, Reset Booting.. ]", 20000));
  usleep(700 * 1000);  // inside the poll, past its first time-out
  auto start = std::chrono::steady_clock::now();
  procSignal(&tool, SIGINT);
  proc_result_t r    = procWait(&tool, 10000);
  auto          took = std::chrono::steady_clock::now() - start;
  devsimStop(&sim);

  EXPECT_EQ(r.status, 130) << r.out << r.err;
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 3000);
  EXPECT_EQ(r.out.find("boot check :"), std::string::npos) << r.out;
  EXPECT_TRUE(has(r.err, "interrupted by Ctrl-C in the boot check")) << r.err;
  EXPECT_TRUE(has(r.err, "the board took the new firmware (firm update: OK); whether it started was not seen"))
    << r.err;
  nlohmann::json j = nlohmann::json::parse(downReadFile(report), nullptr, false);
  ASSERT_TRUE(j.is_object());
  for (const auto &step : j["steps"])
  {
    if (step["name"] == "boot_check")
    {
      EXPECT_EQ(step["outcome"], "interrupted");
    }
  }
}

}  // namespace
