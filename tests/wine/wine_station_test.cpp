// The station's pieces in the Windows build under Wine: a port named by
// what it is that no port of the list matches (Wine knows no USB identity
// of a mapped COM port, so none can match), the ledger appended by several
// runs at once under LockFileEx and its chain checked by both builds, and
// --watch flashing a COM port that appears in the system's list.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "devsim.h"
#include "download_run.h"
#include "wine_run.h"

using namespace wine_run;

namespace {

// Each test runs the Windows loader through winArgv and judges it by exit status, output and the
// files it leaves. The fixture first makes the firmware image that the runs share. The selector
// and ledger tests need no simulator, since their runs are meant to end before a board answers.
// The watch test does need one, and there the order counts: link the COM name, start the loader,
// then enter the name in the registry. The limit below bounds each run of the loader.
#define WINE_STATION_TIMEOUT_MS 90000

class WineStation : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    std::string why = wineMissing();
    if (!why.empty())
    {
      // GTEST_SKIP returns from SetUp, so no image is written and the test body does not run.
      GTEST_SKIP() << why;
    }
    image_ = writeTempFile("wine-station.bin", imageMake(imageSpecWithRecord()));
  }

  std::string image_;
};

TEST_F(WineStation, ASelectorWithoutAMatchIsRefusedBeforeAnythingIsSent)
{
  proc_opts_t opts;
  opts.stdin_null   = true;
  proc_result_t one = procRun(winArgv({"-p", "usb:NOPE", "-f", image_}), WINE_STATION_TIMEOUT_MS, opts);
  EXPECT_EQ(one.status, 1) << one.err;
  // The expected text ends in "\n", so the CR LF of the Windows error stream has to be folded
  // first.
  EXPECT_NE(crlfToLf(one.err).find("-p usb:NOPE: no serial port matches: no job runs\n"), std::string::npos)
    << one.err;
  EXPECT_EQ(one.out.find("[ Download Begin.. ]"), std::string::npos) << one.out;

  proc_result_t many = procRun(winArgv({"-f", image_, "--boards", "usb-port:PCIROOT(0)#PCI(1400)", "--log-dir",
                                        tempDir() + "/wine-station-none"}),
                               WINE_STATION_TIMEOUT_MS, opts);
  EXPECT_EQ(many.status, 1) << many.err;
  EXPECT_NE(crlfToLf(many.err).find("--boards usb-port:PCIROOT(0)#PCI(1400): no serial port matches"),
            std::string::npos)
    << many.err;
}

TEST_F(WineStation, LedgerRunsAtOnceKeepOneChainBothBuildsCheck)
{
  const int   kRuns  = 6;
  std::string ledger = tempDir() + "/wine-station.jsonl";
  // The line count below must equal kRuns, so lines left by an earlier run would break it.
  unlink(ledger.c_str());

  std::vector<pid_t> pids;
  for (int i = 0; i < kRuns; i++)
  {
    // procRun blocks its caller until the run ends, so each run gets a process of its own to let
    // them overlap on the ledger.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
      proc_opts_t opts;
      opts.stdin_null = true;
      // The unmapped COM name makes the run fail at the open, and a failed run still has to add
      // its line.
      proc_result_t r = procRun(winArgv({"-p", wineComUnmapped(), "-f", image_, "--ledger", ledger}),
                                WINE_STATION_TIMEOUT_MS, opts);
      // Status 1 is the expected end and becomes 0; any other becomes 2. _exit keeps the child
      // from going on into the test or running the parent's exit handlers.
      _exit(r.status == 1 ? 0 : 2);
    }
    pids.push_back(pid);
  }
  // All children are reaped before the ledger is read, so no run can still be appending.
  for (pid_t pid : pids)
  {
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a run did not end as a failed run";
  }
  std::string        text = downReadFile(ledger);
  std::istringstream in(text);
  int                lines = 0;
  for (std::string line; std::getline(in, line); lines++)
  {
    // With exceptions off, a torn or interleaved line parses to a discarded value, which
    // is_object() rejects.
    nlohmann::json rec = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(rec.is_object()) << line;
    EXPECT_EQ(rec["result"], "fail");
  }
  EXPECT_EQ(lines, kRuns);
  proc_result_t win   = procRun(winArgv({"--ledger-check", ledger}), WINE_STATION_TIMEOUT_MS);
  proc_result_t linux = procRun(linuxArgv({"--ledger-check", ledger}), WINE_STATION_TIMEOUT_MS);
  EXPECT_EQ(win.status, 0) << win.out;
  EXPECT_EQ(linux.status, 0) << linux.out;
  EXPECT_NE(linux.out.find(std::to_string(kRuns) + " lines, intact"), std::string::npos) << linux.out;
  EXPECT_EQ(crlfToLf(win.out), linux.out) << "one chain, whoever reads it";
}

TEST_F(WineStation, WatchFlashesAComPortWhenItAppears)
{
  devsim_t    sim;
  std::string flash = tempDir() + "/wine-station-watch.flash";
  ASSERT_TRUE(devsimStart(&sim, DEVSIM_PTY, {"--flash-out", flash}));
  wine_com_t com;
  // This makes only the link in dosdevices; the name enters the SERIALCOMM map later, through
  // wineComRegister.
  ASSERT_TRUE(wineComMap(&com, sim.endpoint)) << "no free COM name in " << winePrefix();

  proc_t      tool;
  proc_opts_t opts;
  opts.stdin_null = true;
  ASSERT_TRUE(procStart(&tool,
                        winArgv({"-b", "115200", "-f", image_, "--watch", "--boards", com.name, "--count", "1",
                                 "--log-dir", tempDir() + "/wine-station-watch"}),
                        opts));
  // Not in the system's list yet: the slot waits, and nothing is opened.
  EXPECT_FALSE(procWaitForErr(&tool, "board in", 3000)) << tool.err;
  ASSERT_TRUE(wineComRegister(&com)) << com.name;
  proc_result_t r   = procWait(&tool, WINE_STATION_TIMEOUT_MS);
  std::string   err = devsimStop(&sim);

  ASSERT_FALSE(r.timed_out) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(crlfToLf(r.err).find(com.name + ": board in: " + com.name + "\n"), std::string::npos) << r.err;
  // Offset 0 means the board's result line must open standard output, with nothing before it.
  EXPECT_EQ(crlfToLf(r.out).find(com.name + "\tok\t-\t0x0000\t"), 0u) << r.out;
  EXPECT_EQ(devsimCount(err, "cmd 0x000D"), 1) << err;
  EXPECT_EQ(downCheckFlash(flash, imageMake(imageSpecWithRecord())), "");
}

}  // namespace
