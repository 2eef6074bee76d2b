// --ledger and --ledger-check through the real tool: many runs appending to
// one ledger at once, a disk that fills, lines changed, taken out or cut,
// and paths that are no regular file. The runs here fail at once (a port
// that is not there), which still keeps their line: a run that was
// attempted is on record whatever its end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ap_sha.h"
#include "download_run.h"
#include "netns.h"
#include "proc.h"

namespace {

using json = nlohmann::json;

#define LEDGER_RUN_TIMEOUT_MS 30000

std::string testPath(const std::string &what)
{
  return tempDir() + "/ledger-" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" + what;
}

std::string writeImage(const std::string &path)
{
  std::string bytes = imageMake(imageSpecWithRecord());
  std::ofstream(path, std::ios::binary) << bytes;
  return bytes;
}

// A run that fails at once: its port is not there.
std::vector<std::string> failingRun(const std::string &image, const std::string &ledger, int n)
{
  return {loaderPath(), "-p", "/dev/zov-no-port-" + std::to_string(n), "-f", image, "--ledger", ledger};
}

std::vector<std::string> linesOf(const std::string &path)
{
  std::vector<std::string> lines;
  std::istringstream       in(downReadFile(path));
  for (std::string line; std::getline(in, line);)
  {
    lines.push_back(line);
  }
  return lines;
}

void writeLines(const std::string &path, const std::vector<std::string> &lines)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const std::string &line : lines)
  {
    out << line << "\n";
  }
}

proc_result_t check(const std::string &path)
{
  return procRun({loaderPath(), "--ledger-check", path}, LEDGER_RUN_TIMEOUT_MS);
}

TEST(Ledger, ManyRunsAtOnceEachAppendOneWholeLineInAChain)
{
  const int   kProcs = 16;
  const int   kRuns  = 4;
  std::string image  = testPath("fw.bin");
  std::string ledger = testPath("ledger.jsonl");
  writeImage(image);
  unlink(ledger.c_str());

  // Each process runs the tool kRuns times in a row, all of them at once.
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; p++)
  {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
      for (int r = 0; r < kRuns; r++)
      {
        proc_result_t res = procRun(failingRun(image, ledger, p * kRuns + r), LEDGER_RUN_TIMEOUT_MS);
        if (res.status != 1)
        {
          _exit(2);
        }
      }
      _exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids)
  {
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a run did not end as a failed run";
  }

  // Every run's line is there once, whole, and each follows the one before.
  std::vector<std::string> lines = linesOf(ledger);
  ASSERT_EQ(lines.size(), (size_t)(kProcs * kRuns));
  std::set<std::string> ports;
  std::string           prev(64, '0');
  for (const std::string &line : lines)
  {
    json rec = json::parse(line, nullptr, false);
    ASSERT_TRUE(rec.is_object()) << line;
    EXPECT_EQ(rec["prev"], prev);
    EXPECT_EQ(rec["result"], "fail");
    EXPECT_EQ(rec["status"], 1);
    ports.insert(rec["port"].get<std::string>());
    prev = apSha256Hex(line.data(), line.size());
  }
  EXPECT_EQ(ports.size(), (size_t)(kProcs * kRuns)) << "no line lost, none twice";
  proc_result_t r = check(ledger);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, ledger + ": " + std::to_string(kProcs * kRuns) + " lines, intact; the last line's SHA-256 is " +
                     prev + "\n");
}

TEST(Ledger, ChangedRemovedAndCutLinesAreFound)
{
  std::string image  = testPath("fw.bin");
  std::string ledger = testPath("ledger.jsonl");
  writeImage(image);
  unlink(ledger.c_str());
  for (int n = 0; n < 4; n++)
  {
    ASSERT_EQ(procRun(failingRun(image, ledger, n), LEDGER_RUN_TIMEOUT_MS).status, 1);
  }
  std::vector<std::string> good = linesOf(ledger);
  ASSERT_EQ(good.size(), 4u);
  EXPECT_EQ(check(ledger).status, 0);

  std::vector<std::string> changed = good;
  size_t                   at      = changed[1].find("\"result\":\"fail\"");
  ASSERT_NE(at, std::string::npos);
  changed[1].replace(at, strlen("\"result\":\"fail\""), "\"result\":\"ok\"");

  std::vector<std::string> removed_middle = {good[0], good[2], good[3]};
  std::vector<std::string> removed_first  = {good[1], good[2], good[3]};
  std::vector<std::string> not_json       = {good[0], "{\"prev\": ", good[2]};

  const struct
  {
    std::vector<std::string> lines;
    std::string              out;
  } cases[] = {
    {changed, "3 lines read; line 3 breaks the chain: its \"prev\" is not the SHA-256 of line 2: line 2 was changed, "
              "or lines between them taken out\n"},
    {removed_middle, "2 lines read; line 2 breaks the chain: its \"prev\" is not the SHA-256 of line 1: line 1 was "
                     "changed, or lines between them taken out\n"},
    {removed_first, "1 line read; line 1 breaks the chain: the first line's \"prev\" is not " + std::string(64, '0') +
                      ": lines before it were taken out\n"},
    {not_json, "2 lines read; line 2 breaks the chain: it is not a JSON object\n"},
  };
  for (const auto &c : cases)
  {
    writeLines(ledger, c.lines);
    proc_result_t r = check(ledger);
    EXPECT_EQ(r.status, 1) << c.out;
    EXPECT_EQ(r.out, ledger + ": " + c.out);
  }

  // A last line cut short: a write that did not end.
  writeLines(ledger, good);
  ASSERT_EQ(truncate(ledger.c_str(), (off_t)downReadFile(ledger).size() - 10), 0);
  proc_result_t r = check(ledger);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, ledger + ": 4 lines read; line 4 breaks the chain: it is cut short (no line end): a line that "
                            "was not written whole\n");
  // The next run ends the cut line first and chains to it: the cut stays found.
  ASSERT_EQ(procRun(failingRun(image, ledger, 9), LEDGER_RUN_TIMEOUT_MS).status, 1);
  std::vector<std::string> after = linesOf(ledger);
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(check(ledger).out, ledger + ": 4 lines read; line 4 breaks the chain: it is not a JSON object\n");
}

TEST(Ledger, APathThatIsNoRegularFileIsRefusedBeforeTheRun)
{
  std::string image = testPath("fw.bin");
  std::string fifo  = testPath("fifo");
  std::string link  = testPath("link");
  std::string dir   = testPath("dir");
  std::string file  = testPath("target.jsonl");
  writeImage(image);
  unlink(fifo.c_str());
  unlink(link.c_str());
  rmdir(dir.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(file) << "";
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);

  const std::pair<std::string, std::string> cases[] = {
    {"/dev/null", "a device"}, {fifo, "a FIFO"}, {link, "a symbolic link"}, {dir, "a folder"}};
  for (const auto &c : cases)
  {
    proc_result_t r = procRun({loaderPath(), "-p", "/dev/zov-no-port", "-f", image, "--ledger", c.first}, 10000);
    ASSERT_FALSE(r.timed_out) << c.first << ": waited";
    EXPECT_EQ(r.status, 1) << c.first;
    EXPECT_NE(r.err.find("--ledger " + c.first + ": not taken: " + c.second +
                         " (only a new file or an existing regular file is appended to)\n"),
              std::string::npos)
      << r.err;
    EXPECT_EQ(r.out.find("[ Download Begin.. ]"), std::string::npos) << "the job ran:\n"
                                                                     << r.out;

    proc_result_t k = procRun({loaderPath(), "--ledger-check", c.first}, 10000);
    ASSERT_FALSE(k.timed_out) << c.first << ": waited";
    EXPECT_EQ(k.status, 1) << c.first;
    EXPECT_NE(k.err.find("--ledger-check " + c.first + ": not taken: " + c.second), std::string::npos) << k.err;
  }
  EXPECT_EQ(downReadFile(file), "") << "the link's target was not written";
}

// A process that holds the lock and never lets go holds no run for ever:
// the run gives up on its line after a bounded wait and says so.
TEST(Ledger, ALockHeldForEverFailsTheRunInsteadOfHangingIt)
{
  std::string image  = testPath("fw.bin");
  std::string ledger = testPath("ledger.jsonl");
  writeImage(image);
  std::ofstream(ledger) << "";
  int fd = open(ledger.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);

  proc_result_t r = procRun(failingRun(image, ledger, 0), LEDGER_RUN_TIMEOUT_MS);
  close(fd);
  ASSERT_FALSE(r.timed_out) << "the run waited for the lock with no end";
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("--ledger " + ledger + ": the run's line was not written: another run held the ledger's lock "
                                              "for 10 s"),
            std::string::npos)
    << r.err;
  EXPECT_EQ(downReadFile(ledger), "");
}

// A disk that fills: every line is whole or absent, the run whose line did
// not fit fails and says so, and the chain stays intact.
TEST(Ledger, AFullDiskFailsTheRunAndLeavesNoPartOfItsLine)
{
  if (!mntnsInside())
  {
    mntnsRerunSelf();
    return;
  }
  std::string dir = tempDir() + "/ledger-full";
  ASSERT_TRUE(mntnsTmpfs(dir, 16));
  std::string ledger = dir + "/ledger.jsonl";
  std::string image  = testPath("fw.bin");
  writeImage(image);

  int kept = 0;
  int n    = 0;
  for (; n < 100; n++)
  {
    proc_result_t r = procRun(failingRun(image, ledger, n), LEDGER_RUN_TIMEOUT_MS);
    if (r.err.find("--ledger ") != std::string::npos)
    {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("--ledger " + ledger + ": the run's line was not written whole (the ledger is as it "
                                                  "was): No space left on device\n"),
                std::string::npos)
        << r.err;
      break;
    }
    kept++;
  }
  ASSERT_LT(n, 100) << "the disk never filled";
  ASSERT_GT(kept, 0);
  EXPECT_EQ(linesOf(ledger).size(), (size_t)kept);
  proc_result_t r = check(ledger);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find(std::to_string(kept) + " lines, intact"), ledger.size() + 2) << r.out;
}

}  // namespace
