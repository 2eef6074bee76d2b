// The Windows build downloads firmware to the simulator over a COM port and
// over UDP exactly as the Linux build does: same transcript, same flashed
// area, and the COM port set up raw 8N1 as Linux reads it back, then given
// back its own settings when the run ends.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <termios.h>

#include <chrono>

#include "devsim.h"
#include "diag_files.h"
#include "download_run.h"
#include "wine_run.h"

using namespace wine_run;

namespace {

#define RUN_TIMEOUT_MS 60000

struct down_case_t
{
  const char   *label;
  devsim_link_t link;
  uint32_t      baud;
  speed_t       speed;
  size_t        block;
};

class WineDownload : public ::testing::TestWithParam<down_case_t>
{
 protected:
  void SetUp() override
  {
    std::string why = wineMissing();
    if (!why.empty())
    {
      GTEST_SKIP() << why;
    }
  }
};

// Settings no serial set-up would keep: if any survives the open, the open
// did not set the line.
static bool ttyMessUp(int fd)
{
  struct termios tio;

  if (tcgetattr(fd, &tio) != 0)
  {
    return false;
  }
  tio.c_iflag |= ICRNL | INLCR | ISTRIP | IXON | IXOFF | INPCK | PARMRK;
  tio.c_oflag |= OPOST | ONLCR;
  tio.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
  tio.c_cflag &= ~(tcflag_t)CSIZE;
  tio.c_cflag |= CS7 | PARENB | PARODD | CSTOPB | CRTSCTS;
  cfsetispeed(&tio, B9600);
  cfsetospeed(&tio, B9600);
  return tcsetattr(fd, TCSANOW, &tio) == 0;
}

static void expectRawLine(int fd, speed_t speed)
{
  struct termios tio;

  ASSERT_EQ(tcgetattr(fd, &tio), 0);
  EXPECT_EQ(cfgetospeed(&tio), speed);
  EXPECT_EQ(cfgetispeed(&tio), speed);
  EXPECT_EQ(tio.c_cflag & CSIZE, (tcflag_t)CS8);
  EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u) << "parity, two stop bits or RTS/CTS left on";
  EXPECT_NE(tio.c_cflag & CREAD, 0u);
  EXPECT_EQ(tio.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | IXON | IXOFF | INPCK | PARMRK), 0u)
    << "input bytes would be changed or taken as flow control";
  EXPECT_EQ(tio.c_oflag & OPOST, 0u) << "output bytes would be changed";
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u) << "line discipline left cooked";
}

// What ttyMessUp set and a Windows port's settings (its DCB) carry: the
// rate, the stop bits and the flow control are the line's own again once
// the tool has closed the port. (Wine itself makes the frame 8 bits without
// parity when it opens a serial device, before the program can read it, so
// those two cannot be asked back here.)
static void expectGivenBack(int fd)
{
  struct termios tio;

  ASSERT_EQ(tcgetattr(fd, &tio), 0);
  EXPECT_EQ(cfgetospeed(&tio), (speed_t)B9600);
  EXPECT_EQ(tio.c_cflag & (CSTOPB | CRTSCTS), (tcflag_t)(CSTOPB | CRTSCTS)) << "stop bits or RTS/CTS not given back";
  EXPECT_NE(tio.c_iflag & IXON, 0u) << "XON/XOFF output flow control not given back";
}

// The transcript with the parts that may differ between two good runs made
// alike: the times, the port text as the user typed it, and the UDP port the
// simulator happened to get.
static std::string comparable(const std::string &out, const std::string &port, const std::string &udp_line)
{
  std::string s = replaceAll(downMaskTimes(crlfToLf(out)), "-p " + port + "\n", "-p <port>\n");
  return replaceAll(s, udp_line + "\n", "ip : <device>\n");
}

struct down_once_t
{
  proc_result_t tool;
  std::string   port;      // the -p text
  std::string   udp_line;  // the address line the transport prints, over UDP
  std::string   flash;     // the simulator's firmware area after the run
  std::string   sim_err;
};

// One download of image_file to a fresh simulator (the device keeps the new
// version after an update, so each build gets its own), by the Windows or
// the Linux build. For the Windows build over a COM port the line is first
// set to settings no set-up would keep, read back in the run (raw at the
// run's rate) and after it (its own settings again).
static void downOnce(down_once_t *p_run, const down_case_t &c, bool windows, const std::string &image_file)
{
  devsim_t                 sim;
  std::string              flash    = tempDir() + "/wine-flash-" + c.label + (windows ? "-win" : "-lin") + ".bin";
  std::vector<std::string> sim_args = {"--flash-out", flash};
  std::vector<std::string> ver      = downSimVersionArgs();
  sim_args.insert(sim_args.end(), ver.begin(), ver.end());
  ASSERT_TRUE(devsimStart(&sim, c.link, sim_args));

  wine_com_t               com;
  int                      tty = -1;
  std::vector<std::string> args;
  p_run->port = sim.endpoint;
  if (c.link == DEVSIM_UDP)
  {
    args            = {"-m", "udp"};
    p_run->udp_line = "ip : " + sim.addr + " : " + std::to_string(sim.port);
  }
  else if (windows)
  {
    ASSERT_TRUE(wineComMap(&com, sim.endpoint)) << "no free COM name in " << winePrefix();
    p_run->port = com.name;
    tty         = open(sim.endpoint.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(tty, 0);
    ASSERT_TRUE(ttyMessUp(tty));
  }
  args.insert(args.end(), {"-p", p_run->port, "-b", std::to_string(c.baud), "-f", image_file});

  proc_t      tool;
  proc_opts_t opts;
  opts.stdin_null = true;
  ASSERT_TRUE(procStart(&tool, windows ? winArgv(args) : linuxArgv(args), opts));
  if (tty >= 0)
  {
    // The port stays open through the reboot wait after the write loop.
    EXPECT_TRUE(procWaitFor(&tool, "firm write", RUN_TIMEOUT_MS)) << tool.out;
    expectRawLine(tty, c.speed);
  }
  p_run->tool = procWait(&tool, RUN_TIMEOUT_MS);
  if (tty >= 0)
  {
    expectGivenBack(tty);
    close(tty);
  }
  p_run->sim_err = devsimStop(&sim);
  p_run->flash   = flash;
  EXPECT_FALSE(p_run->tool.timed_out) << p_run->tool.out;
  EXPECT_EQ(p_run->tool.status, 0) << p_run->tool.err;
  EXPECT_EQ(devsimCount(p_run->sim_err, "violations"), 0) << p_run->sim_err;
}

TEST_P(WineDownload, SameTranscriptAndFlashAsLinux)
{
  const down_case_t &c = GetParam();
  down_expect_t      expect;
  expect.spec.length = 5000;
  expect.spec.seed   = 7;
  expect.image       = imageMake(expect.spec);
  // A Unix path reaches the same file from Wine (drive Z: is /), so both
  // builds print the same file name.
  expect.file = writeTempFile(std::string("wine-") + c.label + ".bin", expect.image);

  down_once_t win, lin;
  downOnce(&win, c, true, expect.file);
  downOnce(&lin, c, false, expect.file);

  // What a good run prints, as the Windows console shows it.
  if (c.link == DEVSIM_UDP)
  {
    expect.echo.push_back("-m udp");
  }
  expect.echo.insert(expect.echo.end(), {"-p " + win.port, "-b " + std::to_string(c.baud), "-f " + expect.file});
  EXPECT_EQ(downMaskTimes(crlfToLf(win.tool.out)), downGoodRun(expect, c.block, win.udp_line));
  EXPECT_NE(win.tool.out.find("\r\n"), std::string::npos) << "text mode console: lines end in CR LF";

  EXPECT_EQ(comparable(win.tool.out, win.port, win.udp_line), comparable(lin.tool.out, lin.port, lin.udp_line));
  EXPECT_EQ(downCheckFlash(win.flash, expect.image), "");
  EXPECT_EQ(downReadFile(win.flash), downReadFile(lin.flash)) << "both builds leave the same firmware area";
}

static void PrintTo(const down_case_t &c, std::ostream *os)
{
  *os << c.label;
}

INSTANTIATE_TEST_SUITE_P(Links, WineDownload,
                         ::testing::Values(down_case_t{"com_115200", DEVSIM_PTY, 115200, B115200, 256},
                                           down_case_t{"com_921600", DEVSIM_PTY, 921600, B921600, 256},
                                           down_case_t{"udp", DEVSIM_UDP, 115200, B0, 1024}),
                         [](const ::testing::TestParamInfo<down_case_t> &info) { return info.param.label; });

// The open's failures print the same lines as on Linux: a device that is no
// serial port fails at GetCommState, a port that does not exist prints
// nothing from the driver; both end in "bootInit() Fail" with status 1. A
// rate of 0 never reaches the driver: both builds refuse it with the options.
TEST(WineComPort, FailedOpensPrintWhatLinuxPrints)
{
  std::string why = wineMissing();
  if (!why.empty())
  {
    GTEST_SKIP() << why;
  }
  std::string file = writeTempFile("wine-fail.bin", imageMake(imageSpecWithRecord()));
  wine_com_t  not_serial;
  ASSERT_TRUE(wineComMap(&not_serial, "/dev/null"));
  devsim_t sim;
  ASSERT_TRUE(devsimStart(&sim, DEVSIM_PTY));
  wine_com_t serial;
  ASSERT_TRUE(wineComMap(&serial, sim.endpoint));

  struct
  {
    std::string win_port;
    std::string lin_port;
    const char *baud;
    std::string driver_line;  // printed by the driver on standard output
    std::string win_call;     // named on the error stream
  } cases[] = {
    {not_serial.name, "/dev/null", "115200", "Error GetCommState\n", "GetCommState"},
    {wineComUnmapped(), tempDir() + "/no-such-port", "115200", "", "CreateFileA"},
  };
  for (const auto &c : cases)
  {
    proc_result_t win     = procRun(winArgv({"-p", c.win_port, "-b", c.baud, "-f", file}), RUN_TIMEOUT_MS);
    proc_result_t lin     = procRun(linuxArgv({"-p", c.lin_port, "-b", c.baud, "-f", file}), RUN_TIMEOUT_MS);
    std::string   win_out = replaceAll(crlfToLf(win.out), "-p " + c.win_port + "\n", "-p <port>\n");
    std::string   lin_out = replaceAll(lin.out, "-p " + c.lin_port + "\n", "-p <port>\n");

    EXPECT_EQ(win.status, 1) << c.win_port;
    EXPECT_NE(win_out.find("bootInit() Fail\n"), std::string::npos) << win_out;
    if (!c.driver_line.empty())
    {
      EXPECT_NE(win_out.find(c.driver_line), std::string::npos) << win_out;
    }
    else
    {
      EXPECT_EQ(win_out.find("Comm"), std::string::npos) << win_out;
    }
    EXPECT_EQ(win_out, lin_out);
    EXPECT_NE(win.err.find(c.win_call), std::string::npos) << win.err;
  }
  proc_result_t win = procRun(winArgv({"-p", serial.name, "-b", "0", "-f", file}), RUN_TIMEOUT_MS);
  proc_result_t lin = procRun(linuxArgv({"-p", sim.endpoint, "-b", "0", "-f", file}), RUN_TIMEOUT_MS);
  EXPECT_EQ(win.status, 2);
  EXPECT_EQ(lin.status, 2);
  EXPECT_EQ(replaceAll(crlfToLf(win.out), serial.name, "<port>"), replaceAll(lin.out, sim.endpoint, "<port>"));
  EXPECT_NE(crlfToLf(win.err).find("-b \"0\" not taken"), std::string::npos) << win.err;
  devsimStop(&sim);
}

// Ctrl-C (SIGINT, which Wine hands to the program as a console interrupt)
// ends a run that waits for a silent device through the exit path, with
// status 130, as on Linux.
TEST(WineInterrupt, SilentDeviceRunEndsWith130)
{
  std::string why = wineMissing();
  if (!why.empty())
  {
    GTEST_SKIP() << why;
  }
  devsim_t sim;
  ASSERT_TRUE(devsimStart(&sim, DEVSIM_UDP, {"--silent-after", "0"}));
  std::string file = writeTempFile("wine-int.bin", imageMake(imageSpecWithRecord()));

  proc_t      p;
  proc_opts_t opts;
  opts.stdin_null = true;
  ASSERT_TRUE(procStart(&p, winArgv({"-m", "udp", "-p", sim.endpoint, "-f", file}), opts));
  ASSERT_TRUE(procWaitFor(&p, "## Read Info", 30000)) << p.out;
  procSignal(&p, SIGINT);
  proc_result_t r = procWait(&p, 20000);
  devsimStop(&sim);

  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 130);
  std::string out = crlfToLf(r.out);
  EXPECT_EQ(out.substr(out.size() >= 5 ? out.size() - 5 : 0), "exit\n") << out;
}

// Ctrl-Break and the console window's close, delivered as the console
// delivers them (tests/wine/console_event), stop a download that waits for
// a block's answer as Ctrl-C does: at once, status 130, no further command,
// no reboot wait, the closing lines.
class WineConsoleEvent : public ::testing::TestWithParam<const char *>
{
};

TEST_P(WineConsoleEvent, StopsTheRunAsCtrlCDoes)
{
  std::string why = wineMissing();
  struct stat st;
  if (why.empty() && stat(winConsoleEventPath().c_str(), &st) != 0)
  {
    why = "no helper at " + winConsoleEventPath() + " (tools/test-windows builds it)";
  }
  if (!why.empty())
  {
    GTEST_SKIP() << why;
  }
  const std::string event = GetParam();
  devsim_t          sim;
  // The second block's answer comes 3 s late: the run waits in the write loop.
  ASSERT_TRUE(devsimStart(&sim, DEVSIM_UDP, {"--delay-ms", "3000:0x08@2"}));
  image_spec_t spec;
  spec.length         = 3000;
  std::string file    = writeTempFile("wine-" + event + ".bin", imageMake(spec));
  std::string trigger = tempDir() + "/wine-" + event + ".now";
  unlink(trigger.c_str());

  proc_t      p;
  proc_opts_t opts;
  opts.stdin_null = true;
  ASSERT_TRUE(procStart(&p, wineArgv({winConsoleEventPath(), event, trigger, WIN_LOADER_PATH, "-m", "udp", "-p", sim.endpoint, "-f", file}),
                        opts));
  ASSERT_TRUE(procWaitFor(&p, "firm write : ", 30000)) << p.out << p.err;
  usleep(200000);
  FILE *fp = fopen(trigger.c_str(), "wb");
  ASSERT_NE(fp, nullptr);
  fclose(fp);
  auto          sent    = std::chrono::steady_clock::now();
  proc_result_t r       = procWait(&p, 20000);
  long          ms      = (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count();
  std::string   sim_err = devsimStop(&sim);

  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_LT(ms, 2000) << "the run went on after " << event;
  std::string out = crlfToLf(r.out);
  EXPECT_EQ(out.substr(out.size() >= 7 ? out.size() - 7 : 0), "\n\nexit\n") << out;
  EXPECT_EQ(out.find("tag  write"), std::string::npos) << out;
  EXPECT_EQ(out.find("[ Wait, Reset Booting.. ]"), std::string::npos) << out;
  // The first block and the one whose answer was awaited; no tag, no verify.
  EXPECT_EQ(devsimCount(sim_err, "cmd 0x0008"), 2) << sim_err;
  EXPECT_EQ(devsimCount(sim_err, "cmd 0x000A"), -1) << sim_err;
}

INSTANTIATE_TEST_SUITE_P(Events, WineConsoleEvent, ::testing::Values("break", "close"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                           return std::string(info.param) == "break" ? "CtrlBreak" : "ConsoleClosed";
                         });

// The Windows build's trace and report of a download over UDP whose second
// block loses its answer once: the packets, the time-out and the retry in
// the trace, the run in the report (written through the Windows rename).
TEST(WineTrace, UdpDownloadWritesTraceAndReport)
{
  std::string why = wineMissing();
  if (!why.empty())
  {
    GTEST_SKIP() << why;
  }
  devsim_t sim;
  ASSERT_TRUE(devsimStart(&sim, DEVSIM_UDP, {"--drop-answer", "2:0x08"}));
  image_spec_t spec;
  spec.length        = 3000;
  std::string file   = writeTempFile("wine-trace.bin", imageMake(spec));
  std::string trace  = tempDir() + "/wine.trace";
  std::string report = tempDir() + "/wine-report.json";

  proc_result_t r = procRun(winArgv({"-m", "udp", "-p", sim.endpoint, "-f", file, "--trace", trace, "--report", report}),
                            RUN_TIMEOUT_MS);
  devsimStop(&sim);
  ASSERT_FALSE(r.timed_out) << r.out;
  EXPECT_EQ(r.status, 0) << r.out << r.err;

  std::vector<trace_line_t> lines = diagReadTrace(downReadFile(trace));
  ASSERT_GT(lines.size(), 10u);
  size_t blocks = 0, timeouts = 0, peers = 0;
  for (const trace_line_t &l : lines)
  {
    ASSERT_FALSE(l.kind.empty()) << "not a trace line: " << l.line;
    blocks += l.kind == "tx" && l.cmd == 0x0008;
    timeouts += l.kind == "--" && l.text == "timeout cmd=0x0008 after 2000 ms";
    peers += l.kind == "--" && l.text == "udp peer " + sim.endpoint;
  }
  EXPECT_EQ(lines[0].kind, "tx");
  EXPECT_EQ(lines[0].cmd, 0x0000u);
  EXPECT_EQ(blocks, 3u + 1 + 1) << "three blocks, one again, the tag";
  EXPECT_EQ(timeouts, 1u);
  EXPECT_EQ(peers, 1u);

  nlohmann::json obj;
  ASSERT_TRUE(diagReadReport(report, &obj, &why)) << why;
  EXPECT_EQ(obj["status"], 0);
  EXPECT_EQ(obj["transport"], "udp");
  EXPECT_EQ(obj["peer"], sim.endpoint);
  EXPECT_EQ(obj["bytes_written"], 3000);
  for (const nlohmann::json &step : obj["steps"])
  {
    EXPECT_EQ(step["outcome"], "ok") << step;
  }
}

}  // namespace
