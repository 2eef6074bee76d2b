// The Windows build flashes many boards at once as the Linux build does: its
// children are started the Windows way (its own module, a job object), each
// with its log and report, and a stop request reaches every one of them
// through its stop event, with no console to carry it.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "devsim.h"
#include "download_run.h"
#include "wine_run.h"

using namespace wine_run;

namespace {

#define WINE_BOARDS_TIMEOUT_MS 90000

class WineBoards : public ::testing::Test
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

nlohmann::json readJson(const std::string &path)
{
  std::ifstream  in(path);
  nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  // A file that is missing or not JSON reads as null, which every check then fails.
  return doc.is_discarded() ? nlohmann::json() : doc;
}

// The summary's lines, each split at its tabs.
std::vector<std::vector<std::string>> summaryOf(const std::string &out)
{
  std::vector<std::vector<std::string>> lines;
  std::istringstream                    in(crlfToLf(out));
  for (std::string line; std::getline(in, line);)
  {
    std::vector<std::string> fields;
    std::istringstream       f(line);
    for (std::string field; std::getline(f, field, '\t');)
    {
      fields.push_back(field);
    }
    lines.push_back(fields);
  }
  return lines;
}

// A COM port and a UDP board in one list: both flashed, each by its own
// process with its log and report.
TEST_F(WineBoards, ComAndUdpBoardsFlashed)
{
  devsim_t    com_sim, udp_sim;
  std::string com_flash = tempDir() + "/wine-boards-com.bin";
  std::string udp_flash = tempDir() + "/wine-boards-udp.bin";
  ASSERT_TRUE(devsimStart(&com_sim, DEVSIM_PTY, {"--flash-out", com_flash}));
  ASSERT_TRUE(devsimStart(&udp_sim, DEVSIM_UDP, {"--flash-out", udp_flash}));
  wine_com_t com;
  ASSERT_TRUE(wineComMap(&com, com_sim.endpoint)) << "no free COM name in " << winePrefix();
  image_spec_t spec;
  spec.length       = 3000;
  std::string image = imageMake(spec);
  std::string file  = writeTempFile("wine-boards.bin", image);
  std::string dir   = tempDir() + "/wine-boards-logs";

  proc_opts_t opts;
  opts.stdin_null = true;
  proc_result_t r = procRun(winArgv({"-f", file, "-b", "115200", "--boards", com.name + "," + udp_sim.endpoint,
                                     "--log-dir", dir}),
                            WINE_BOARDS_TIMEOUT_MS, opts);
  devsimStop(&com_sim);
  devsimStop(&udp_sim);

  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::vector<std::string>> lines = summaryOf(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0], (std::vector<std::string>{com.name, "ok", "-", "0x0000", lines[0].back()}));
  EXPECT_EQ(lines[1], (std::vector<std::string>{udp_sim.endpoint, "ok", "-", "0x0000", lines[1].back()}));
  EXPECT_EQ(downCheckFlash(com_flash, image), "");
  EXPECT_EQ(downCheckFlash(udp_flash, image), "");

  std::string udp_stem = replaceAll(udp_sim.endpoint, ":", "_");
  std::string log      = crlfToLf(downReadFile(dir + "/" + udp_stem + ".log"));
  EXPECT_NE(log.find("-m udp\n-p " + udp_sim.endpoint + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("firm update: OK"), std::string::npos) << log;
  nlohmann::json doc = readJson(dir + "/boards.json");
  ASSERT_TRUE(doc.is_object() && doc["boards"].is_array() && doc["boards"].size() == 2) << doc;
  EXPECT_EQ(doc["boards"][0]["board"], com.name);
  EXPECT_EQ(doc["boards"][0]["transport"], "serial");
  EXPECT_EQ(doc["boards"][1]["report"], dir + "/" + udp_stem + ".json");
  EXPECT_EQ(readJson(dir + "/" + udp_stem + ".json")["status"], 0);
}

// Ctrl-C (Wine hands SIGINT to the tool as a console interrupt) is passed to
// both boards' processes, which end as interrupted single runs do.
TEST_F(WineBoards, InterruptReachesEveryBoard)
{
  devsim_t sims[2];
  for (devsim_t &sim : sims)
  {
    ASSERT_TRUE(devsimStart(&sim, DEVSIM_UDP, {"--delay-ms", "3000:0x08@2"}));
  }
  image_spec_t spec;
  spec.length         = 4000;
  std::string file    = writeTempFile("wine-boards-intr.bin", imageMake(spec));
  std::string dir     = tempDir() + "/wine-boards-intr";
  std::string logs[2] = {dir + "/" + replaceAll(sims[0].endpoint, ":", "_") + ".log",
                         dir + "/" + replaceAll(sims[1].endpoint, ":", "_") + ".log"};

  proc_t      tool;
  proc_opts_t opts;
  opts.stdin_null = true;
  ASSERT_TRUE(procStart(&tool, winArgv({"-f", file, "--boards", sims[0].endpoint + "," + sims[1].endpoint, "--log-dir", dir}),
                        opts));
  for (unsigned waited = 0; waited < 30000; waited += 100)
  {
    if (downReadFile(logs[0]).find("firm write : ") != std::string::npos &&
        downReadFile(logs[1]).find("firm write : ") != std::string::npos)
    {
      break;
    }
    usleep(100000);
  }
  procSignal(&tool, SIGINT);
  proc_result_t r = procWait(&tool, 30000);
  for (devsim_t &sim : sims)
  {
    devsimStop(&sim);
  }

  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 130) << r.err;
  std::vector<std::vector<std::string>> lines = summaryOf(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  for (int i = 0; i < 2; i++)
  {
    SCOPED_TRACE(sims[i].endpoint);
    ASSERT_EQ(lines[i].size(), 5u);
    // Stopped, not failed.
    EXPECT_EQ(lines[i][1], "interrupted");
    EXPECT_EQ(lines[i][2], "write");
    std::string log = crlfToLf(downReadFile(logs[i]));
    EXPECT_EQ(log.substr(log.size() >= 6 ? log.size() - 6 : 0), "\nexit\n") << log;
    EXPECT_EQ(readJson(dir + "/" + replaceAll(sims[i].endpoint, ":", "_") + ".json")["status"], 130);
  }
}

}  // namespace
