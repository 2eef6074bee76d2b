// --boards through the real tool: boards over pseudo-terminals and UDP
// flashed at once by child processes, each with its own outcome in the
// summary and in boards.json; failures, a crash and Ctrl-C that touch one
// board only (or all, and leave nothing behind); boards found by a scan in a
// private network; lists refused before anything starts.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "devsim.h"
#include "download_run.h"
#include "fault_matrix.h"
#include "netns.h"
#include "proc.h"

namespace {

// Every board's run ends with the 3.5 s reboot wait; a silent one first
// waits out read info's three attempts.
#define BOARDS_RUN_TIMEOUT_MS 60000

struct summary_line_t
{
  std::string board, outcome, step, code, seconds;
};

// The summary on standard output: five tab-separated fields a line.
std::vector<summary_line_t> summaryOf(const std::string &out)
{
  std::vector<summary_line_t> lines;
  std::istringstream          in(out);

  for (std::string line; std::getline(in, line);)
  {
    std::vector<std::string> f;
    std::istringstream       fields(line);
    for (std::string field; std::getline(fields, field, '\t');)
    {
      f.push_back(field);
    }
    EXPECT_EQ(f.size(), 5u) << "summary line: " << line;
    f.resize(5);
    lines.push_back({f[0], f[1], f[2], f[3], f[4]});
  }
  return lines;
}

nlohmann::json readJson(const std::string &path)
{
  std::ifstream  in(path);
  nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  // A file that is missing or not JSON reads as null, which every check then fails.
  return doc.is_discarded() ? nlohmann::json() : doc;
}

// A log folder of the test's own that does not exist yet.
std::string logDir(const std::string &name)
{
  std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();

  for (char &ch : test)
  {
    ch = ch == '/' ? '_' : ch;
  }
  return tempDir() + "/boards-" + test + "-" + name;
}

// Simulated boards, each with its flash area written to a file at its exit.
struct rig_t
{
  std::deque<devsim_t>     sims;
  std::vector<std::string> flash;
  std::vector<std::string> names;  // the summary's board column
};

bool rigAdd(rig_t *p_rig, devsim_link_t link, const std::vector<std::string> &args = {})
{
  std::string flash = tempDir() + "/flash-" + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                      "-" + std::to_string(p_rig->sims.size()) + ".bin";
  std::vector<std::string> argv = {"--flash-out", flash};

  argv.insert(argv.end(), args.begin(), args.end());
  p_rig->sims.emplace_back();
  if (!devsimStart(&p_rig->sims.back(), link, argv))
  {
    return false;
  }
  p_rig->flash.push_back(flash);
  p_rig->names.push_back(p_rig->sims.back().endpoint);
  return true;
}

std::string rigList(const rig_t &rig)
{
  std::string list;
  for (const std::string &name : rig.names)
  {
    list += (list.empty() ? "" : ",") + name;
  }
  return list;
}

void rigStop(rig_t *p_rig)
{
  for (devsim_t &sim : p_rig->sims)
  {
    devsimStop(&sim);
  }
}

proc_result_t runBoards(const std::vector<std::string> &args, unsigned timeout_ms = BOARDS_RUN_TIMEOUT_MS)
{
  std::vector<std::string> argv = {loaderPath()};
  proc_opts_t              opts;

  argv.insert(argv.end(), args.begin(), args.end());
  opts.stdin_null = true;
  return procRun(argv, timeout_ms, opts);
}

// The file stem of a board's log and report, as the tool names them.
std::string fileStem(const std::string &board)
{
  std::string stem;
  for (char ch : board)
  {
    stem += (isalnum((unsigned char)ch) || ch == '.' || ch == '-' || ch == '_') ? ch : '_';
  }
  return stem.substr(stem.find_first_not_of("_."));
}

// Processes whose command line holds text (the children name the log folder).
std::vector<pid_t> processesWith(const std::string &text)
{
  std::vector<pid_t> pids;
  DIR               *dir = opendir("/proc");

  for (struct dirent *p_ent; dir != nullptr && (p_ent = readdir(dir)) != nullptr;)
  {
    pid_t         pid = (pid_t)atoi(p_ent->d_name);
    std::ifstream in(std::string("/proc/") + p_ent->d_name + "/cmdline", std::ios::binary);
    std::string   cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (pid > 0 && pid != getpid() && cmdline.find(text) != std::string::npos)
    {
      pids.push_back(pid);
    }
  }
  if (dir != nullptr)
  {
    closedir(dir);
  }
  return pids;
}

// Waits until every log of the folder shows text; false after timeout_ms.
bool logsShow(const std::vector<std::string> &logs, const std::string &text, unsigned timeout_ms)
{
  for (unsigned waited = 0; waited < timeout_ms; waited += 50)
  {
    size_t seen = 0;
    for (const std::string &log : logs)
    {
      seen += downReadFile(log).find(text) != std::string::npos ? 1 : 0;
    }
    if (seen == logs.size())
    {
      return true;
    }
    usleep(50000);
  }
  return false;
}

// boards.json names each board with its outcome, and the report beside its log.
void expectRecord(const nlohmann::json &rec, const std::string &board, const std::string &outcome,
                  const std::string &step, unsigned err)
{
  ASSERT_TRUE(rec.is_object()) << rec;
  EXPECT_EQ(rec.value("board", ""), board);
  EXPECT_EQ(rec.value("outcome", ""), outcome) << rec;
  if (step == "-")
  {
    EXPECT_TRUE(rec["step"].is_null()) << rec;
  }
  else
  {
    EXPECT_EQ(rec["step"], step) << rec;
  }
  EXPECT_EQ(rec.value("err", 9999u), err) << rec;
}

// Four boards over pseudo-terminals and four over UDP, named in one list:
// each is flashed by its own run, and the summary, boards.json, the logs and
// the reports say so board by board.
TEST(BoardsLoopback, FourSerialAndFourUdpBoardsAllFlashed)
{
  rig_t rig;
  for (int i = 0; i < 8; i++)
  {
    ASSERT_TRUE(rigAdd(&rig, i % 2 == 0 ? DEVSIM_PTY : DEVSIM_UDP));
  }
  image_spec_t spec;
  spec.length       = 3000;  // 12 blocks over serial, 3 over UDP
  std::string image = imageMake(spec);
  std::string file  = writeTempFile("fw-mixed.bin", image);
  std::string dir   = logDir("run");

  proc_result_t r = runBoards({"-f", file, "-b", "115200", "--boards", rigList(rig), "--log-dir", dir});
  rigStop(&rig);

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(r.timed_out);
  std::vector<summary_line_t> lines = summaryOf(r.out);
  ASSERT_EQ(lines.size(), 8u) << r.out;
  nlohmann::json doc = readJson(dir + "/boards.json");
  ASSERT_TRUE(doc.is_object() && doc["boards"].is_array() && doc["boards"].size() == 8) << doc;
  EXPECT_EQ(doc["status"], 0);
  for (size_t i = 0; i < 8; i++)
  {
    SCOPED_TRACE(rig.names[i]);
    EXPECT_EQ(lines[i].board, rig.names[i]);
    EXPECT_EQ(lines[i].outcome, "ok");
    EXPECT_EQ(lines[i].step, "-");
    EXPECT_EQ(lines[i].code, "0x0000");
    EXPECT_GT(atof(lines[i].seconds.c_str()), 3.4) << "the run's reboot wait is 3.5 s";
    EXPECT_EQ(downCheckFlash(rig.flash[i], image), "");

    std::string stem = fileStem(rig.names[i]);
    expectRecord(doc["boards"][i], rig.names[i], "ok", "-", 0);
    EXPECT_EQ(doc["boards"][i]["transport"], i % 2 == 0 ? "serial" : "udp");
    EXPECT_EQ(doc["boards"][i]["report"], dir + "/" + stem + ".json");
    // Each log is the transcript of a single run, with its own -p.
    std::string log = downReadFile(dir + "/" + stem + ".log");
    EXPECT_NE(log.find("-p " + rig.names[i] + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("firm update: OK"), std::string::npos) << log;
    EXPECT_EQ(log.find(i % 2 == 0 ? "-m udp" : "-b 115200"), std::string::npos) << log;
    nlohmann::json report = readJson(dir + "/" + stem + ".json");
    EXPECT_EQ(report["status"], 0) << report;
    EXPECT_EQ(report["port"], rig.names[i]) << report;
    // Not a terminal: a line as each board starts and as it ends.
    EXPECT_NE(r.err.find(rig.names[i] + ": started\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(rig.names[i] + ": ok, "), std::string::npos) << r.err;
  }
}

// One board refuses the erase, one never answers, one goes away in the
// middle of the write, one's run is killed: each fails at its own step with
// its own code, and the good board beside them is flashed.
TEST(BoardsLoopback, EachFailureStaysWithItsBoard)
{
  rig_t rig;
  ASSERT_TRUE(rigAdd(&rig, DEVSIM_UDP));
  ASSERT_TRUE(rigAdd(&rig, DEVSIM_PTY, {"--fail", "0x07:0x000C"}));
  ASSERT_TRUE(rigAdd(&rig, DEVSIM_UDP, {"--drop-every", "1"}));
  // Read info, begin, read version, erase, then four of 16 blocks.
  ASSERT_TRUE(rigAdd(&rig, DEVSIM_PTY, {"--exit-after", "8"}));
  // Held in the write loop while its run is killed.
  ASSERT_TRUE(rigAdd(&rig, DEVSIM_UDP, {"--delay-ms", "1500:0x08"}));
  image_spec_t spec;
  spec.length            = 4000;
  std::string image      = imageMake(spec);
  std::string file       = writeTempFile("fw-fail.bin", image);
  std::string dir        = logDir("run");
  std::string killed_log = dir + "/" + fileStem(rig.names[4]) + ".log";

  proc_t      tool;
  proc_opts_t opts;
  opts.stdin_null = true;
  ASSERT_TRUE(procStart(&tool, {loaderPath(), "-f", file, "--boards", rigList(rig), "--log-dir", dir}, opts));
  ASSERT_TRUE(logsShow({killed_log}, "firm write : ", 20000));
  // Its -p is a word of its own (the parent's list holds it after a comma).
  std::vector<pid_t> victim = processesWith(std::string(1, '\0') + rig.names[4] + std::string(1, '\0'));
  ASSERT_EQ(victim.size(), 1u);
  kill(victim[0], SIGKILL);
  proc_result_t r = procWait(&tool, BOARDS_RUN_TIMEOUT_MS);
  rigStop(&rig);

  EXPECT_EQ(r.status, 1) << r.err;
  std::vector<summary_line_t> lines = summaryOf(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  struct
  {
    const char *outcome;
    const char *step;
    const char *code;
  } expected[] = {
    {"ok", "-", "0x0000"},
    {"fail", "erase", "0x000C"},
    {"fail", "read_info", "0x0022"},
    {"fail", "write", "0x0022"},
    {"fail", "-", "0x0000"},  // killed: no report, so no step
  };
  nlohmann::json doc = readJson(dir + "/boards.json");
  ASSERT_TRUE(doc.is_object() && doc["boards"].is_array() && doc["boards"].size() == 5) << doc;
  EXPECT_EQ(doc["status"], 1);
  for (size_t i = 0; i < 5; i++)
  {
    SCOPED_TRACE(rig.names[i]);
    EXPECT_EQ(lines[i].board, rig.names[i]);
    EXPECT_EQ(lines[i].outcome, expected[i].outcome);
    EXPECT_EQ(lines[i].step, expected[i].step);
    EXPECT_EQ(lines[i].code, expected[i].code);
    expectRecord(doc["boards"][i], rig.names[i], expected[i].outcome, expected[i].step,
                 (unsigned)strtoul(expected[i].code, nullptr, 16));
  }
  EXPECT_EQ(downCheckFlash(rig.flash[0], image), "");
  EXPECT_TRUE(doc["boards"][4]["report"].is_null()) << doc;
  EXPECT_EQ(doc["boards"][4]["ended"], "signal 9 (Killed)");
  std::string log = downReadFile(killed_log);
  EXPECT_NE(log.find("[ board process ended: signal 9 (Killed) ]"), std::string::npos) << log;
  EXPECT_NE(r.err.find(rig.names[4] + ": fail - 0x0000 (signal 9 (Killed))"), std::string::npos) << r.err;
}

// With --jobs 1 the second board starts only once the first has ended.
TEST(BoardsLoopback, JobsBoundsTheBoardsAtOnce)
{
  rig_t rig;
  ASSERT_TRUE(rigAdd(&rig, DEVSIM_UDP));
  ASSERT_TRUE(rigAdd(&rig, DEVSIM_UDP));
  image_spec_t spec  = imageSpecWithRecord();
  std::string  image = imageMake(spec);
  std::string  file  = writeTempFile("fw-jobs.bin", image);

  proc_result_t r = runBoards({"-m", "udp", "-f", file, "--boards", rigList(rig), "--jobs", "1",
                               "--log-dir", logDir("run")});
  rigStop(&rig);

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(summaryOf(r.out).size(), 2u) << r.out;
  size_t first_ok     = r.err.find(rig.names[0] + ": ok");
  size_t second_start = r.err.find(rig.names[1] + ": started");
  ASSERT_NE(first_ok, std::string::npos) << r.err;
  ASSERT_NE(second_start, std::string::npos) << r.err;
  EXPECT_LT(first_ok, second_start) << r.err;
  EXPECT_EQ(downCheckFlash(rig.flash[1], image), "");
}

// A build drops a new image while the line runs: the first board got the
// image the run measured, and the second board's run, finding another one,
// sends nothing and says why.
TEST(BoardsImage, ReplacedImageIsNotFlashed)
{
  rig_t rig;
  // The first board's second block is answered late, so the image can be
  // replaced while its run is in the write loop.
  ASSERT_TRUE(rigAdd(&rig, DEVSIM_UDP, {"--delay-ms", "1500:0x08@2"}));
  ASSERT_TRUE(rigAdd(&rig, DEVSIM_UDP));
  image_spec_t spec;
  spec.length       = 4000;
  std::string image = imageMake(spec);
  std::string file  = writeTempFile("fw-replaced.bin", image);
  spec.seed         = 2;
  std::string other = writeTempFile("fw-replaced.new", imageMake(spec));
  std::string dir   = logDir("run");
  std::string log_a = dir + "/" + fileStem(rig.names[0]) + ".log";
  proc_opts_t opts;
  opts.stdin_null = true;
  proc_t tool;

  ASSERT_TRUE(procStart(&tool, {loaderPath(), "-f", file, "--boards", rigList(rig), "--jobs", "1", "--log-dir", dir},
                        opts));
  ASSERT_TRUE(logsShow({log_a}, "firm write : ", 20000));
  ASSERT_EQ(rename(other.c_str(), file.c_str()), 0);
  proc_result_t r     = procWait(&tool, BOARDS_RUN_TIMEOUT_MS);
  std::string   sim_b = devsimStop(&rig.sims[1]);
  rigStop(&rig);

  EXPECT_EQ(r.status, 1) << r.err;
  std::vector<summary_line_t> lines = summaryOf(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0].outcome, "ok");
  EXPECT_EQ(lines[1].outcome, "fail");
  EXPECT_EQ(downCheckFlash(rig.flash[0], image), "");
  EXPECT_EQ(devsimCount(sim_b, "requests"), 0) << "the second board heard requests: " << sim_b;
  std::string log_b = downReadFile(dir + "/" + fileStem(rig.names[1]) + ".log");
  EXPECT_NE(log_b.find(file + ": the image changed: it is 4000 bytes with CRC-16 0x"), std::string::npos) << log_b;

  // Both records name the image the run measured.
  nlohmann::json doc = readJson(dir + "/boards.json");
  EXPECT_EQ(doc["image"], file);
  EXPECT_EQ(doc["image_size"], 4000);
  EXPECT_EQ(doc["image_crc"], imageCrc(image));
  nlohmann::json report_a = readJson(dir + "/" + fileStem(rig.names[0]) + ".json");
  EXPECT_EQ(report_a["image"]["size"], 4000);
  EXPECT_EQ(report_a["image"]["crc"], imageCrc(image));
}

// Two runs started together on one log folder, new or empty: one takes it,
// the other is refused, and only the first one's board is in it.
TEST(BoardsLogDir, OneRunAtATime)
{
  std::string file = writeTempFile("fw-logdir.bin", imageMake(imageSpecWithRecord()));
  proc_opts_t opts;
  opts.stdin_null = true;

  for (bool existing : {true, false})
  {
    for (int i = 0; i < 10; i++)
    {
      SCOPED_TRACE(std::string(existing ? "empty folder, try " : "new folder, try ") + std::to_string(i));
      std::string dir = logDir((existing ? "empty-" : "new-") + std::to_string(i));
      if (existing)
      {
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
      }
      // Ports that do not exist: each board's run ends at once.
      std::string boards[2] = {"/dev/zov-missing-a" + std::to_string(i), "/dev/zov-missing-b" + std::to_string(i)};
      proc_t      tool[2];
      for (int t = 0; t < 2; t++)
      {
        ASSERT_TRUE(procStart(&tool[t], {loaderPath(), "-f", file, "--boards", boards[t], "--log-dir", dir}, opts));
      }
      proc_result_t r[2] = {procWait(&tool[0], BOARDS_RUN_TIMEOUT_MS), procWait(&tool[1], BOARDS_RUN_TIMEOUT_MS)};

      int took = -1;
      for (int t = 0; t < 2; t++)
      {
        EXPECT_EQ(r[t].status, 1) << r[t].err;
        if (r[t].err.find("logs and reports in " + dir) != std::string::npos)
        {
          EXPECT_EQ(took, -1) << "both runs took the folder:\n"
                              << r[0].err << "\n"
                              << r[1].err;
          took = t;
        }
      }
      ASSERT_NE(took, -1) << r[0].err << "\n"
                          << r[1].err;
      const proc_result_t &lost = r[1 - took];
      EXPECT_EQ(lost.out, "");
      EXPECT_NE(lost.err.find("--log-dir " + dir + ": "), std::string::npos) << lost.err;
      nlohmann::json doc = readJson(dir + "/boards.json");
      ASSERT_EQ(doc["boards"].size(), 1u) << doc;
      EXPECT_EQ(doc["boards"][0]["board"], boards[took]);
      std::string lost_stem = fileStem(boards[1 - took]);
      DIR        *d         = opendir(dir.c_str());
      ASSERT_NE(d, nullptr);
      for (struct dirent *e; (e = readdir(d)) != nullptr;)
      {
        EXPECT_EQ(std::string(e->d_name).find(lost_stem), std::string::npos) << e->d_name;
        EXPECT_STRNE(e->d_name, "boards.lock") << "the folder was not given up at the end";
      }
      closedir(d);
    }
  }
}

// A list item holding a tab and a line break cannot forge a summary line
// or a status line: standard output and error show it escaped, boards.json
// keeps it whole.
TEST(BoardsNames, EscapedOnEveryStream)
{
  std::string   file = writeTempFile("fw-names.bin", imageMake(imageSpecWithRecord()));
  std::string   item = "zov-missing\tok\t-\t0x0000\t0.1\nforged";
  std::string   dir  = logDir("run");
  proc_result_t r    = runBoards({"-f", file, "--boards", item, "--log-dir", dir});

  EXPECT_EQ(r.status, 1) << r.err;
  std::vector<summary_line_t> lines = summaryOf(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_EQ(lines[0].board, "/dev/zov-missing\\x09ok\\x09-\\x090x0000\\x090.1\\x0Aforged");
  EXPECT_EQ(lines[0].outcome, "fail");
  EXPECT_EQ(r.err.find('\t'), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("\nforged"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("/dev/zov-missing\\x09ok"), std::string::npos) << r.err;
  nlohmann::json doc = readJson(dir + "/boards.json");
  EXPECT_EQ(doc["boards"][0]["board"], "/dev/" + item);
}

struct intr_case_t
{
  const char *name;
  int         sig;
  const char *stop_text;  // how a board's run names the request
};

void PrintTo(const intr_case_t &c, std::ostream *os)
{
  *os << c.name;
}

// Starts a --boards run over rig's boards, whose second block is answered
// late, and returns once every board's run waits in its write loop.
bool startStalledRun(const rig_t &rig, const std::string &name, proc_t *p_tool, std::string *p_dir,
                     std::vector<std::string> *p_logs)
{
  image_spec_t spec;
  spec.length      = 4000;
  std::string file = writeTempFile("fw-" + name + ".bin", imageMake(spec));
  *p_dir           = logDir(name);
  for (const std::string &board : rig.names)
  {
    p_logs->push_back(*p_dir + "/" + fileStem(board) + ".log");
  }
  proc_opts_t opts;
  opts.stdin_null = true;
  return procStart(p_tool, {loaderPath(), "-f", file, "--boards", rigList(rig), "--log-dir", *p_dir}, opts) &&
         logsShow(*p_logs, "firm write : ", 20000);
}

class BoardsInterrupt : public ::testing::TestWithParam<intr_case_t>
{
};

// A stop request reaches every child, which ends as an interrupted single
// run does; nothing is left running and every port can be taken again.
TEST_P(BoardsInterrupt, PassedToEveryChild)
{
  const intr_case_t &c = GetParam();
  rig_t              rig;
  for (int i = 0; i < 4; i++)
  {
    // The second block's answer comes late: every run waits in the write loop.
    ASSERT_TRUE(rigAdd(&rig, i < 2 ? DEVSIM_PTY : DEVSIM_UDP, {"--delay-ms", "3000:0x08@2"}));
  }
  proc_t                   tool;
  std::string              dir;
  std::vector<std::string> logs;
  ASSERT_TRUE(startStalledRun(rig, c.name, &tool, &dir, &logs));
  usleep(300000);
  auto sent = std::chrono::steady_clock::now();
  procSignal(&tool, c.sig);
  proc_result_t r    = procWait(&tool, 20000);
  auto          took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);

  EXPECT_FALSE(r.timed_out);
  // As long as a single run's interrupt may take: the parent sleeps until
  // its children end, not until its next look at them.
  EXPECT_LT(took.count(), 1000) << "from the signal to the end of the run";
  EXPECT_EQ(r.status, 128 + c.sig) << r.err;
  EXPECT_TRUE(processesWith(dir).empty()) << "a board's run outlived the tool";
  std::vector<summary_line_t> lines = summaryOf(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  nlohmann::json doc = readJson(dir + "/boards.json");
  EXPECT_EQ(doc["status"], 128 + c.sig) << doc;
  for (size_t i = 0; i < 4; i++)
  {
    SCOPED_TRACE(rig.names[i]);
    // Stopped, not failed: a state of its own, with the step it was in.
    EXPECT_EQ(lines[i].outcome, "interrupted");
    EXPECT_EQ(lines[i].step, "write");
    EXPECT_EQ(lines[i].code, "0x0000");
    expectRecord(doc["boards"][i], rig.names[i], "interrupted", "write", 0);
    EXPECT_EQ(doc["boards"][i]["ended"], "status " + std::to_string(128 + c.sig)) << doc;
    // Each run took its own exit path: closing lines, a report, and the
    // board's state told on standard error.
    std::string log = downReadFile(logs[i]);
    EXPECT_EQ(log.substr(log.size() >= 6 ? log.size() - 6 : 0), "\nexit\n") << log;
    EXPECT_NE(log.find(std::string("interrupted by ") + c.stop_text + " in the write, at "), std::string::npos) << log;
    EXPECT_NE(log.find("the firmware area is now incomplete"), std::string::npos) << log;
    EXPECT_EQ(log.find("tag  write"), std::string::npos) << log;
    nlohmann::json report = readJson(dir + "/" + fileStem(rig.names[i]) + ".json");
    EXPECT_EQ(report["status"], 128 + c.sig) << report;
    if (i < 2)
    {
      EXPECT_EQ(fault_matrix::fmPortFree(rig.names[i]), "");
    }
  }
  rigStop(&rig);
}

INSTANTIATE_TEST_SUITE_P(Signals, BoardsInterrupt,
                         ::testing::Values(intr_case_t{"sigint", SIGINT, "Ctrl-C"},
                                           intr_case_t{"sigterm", SIGTERM, "SIGTERM"},
                                           intr_case_t{"sighup", SIGHUP, "a hang-up (SIGHUP)"}),
                         [](const ::testing::TestParamInfo<intr_case_t> &info) { return info.param.name; });

// A board whose update answered OK was flashed: a stop request in its
// reboot wait leaves it ok, while the board beside it, stopped in its write
// loop, is interrupted.
TEST(BoardsInterruptReboot, UpdatedBoardStaysOk)
{
  rig_t rig;
  ASSERT_TRUE(rigAdd(&rig, DEVSIM_UDP));
  ASSERT_TRUE(rigAdd(&rig, DEVSIM_UDP, {"--delay-ms", "3000:0x08@2"}));
  image_spec_t spec;
  spec.length      = 4000;
  std::string file = writeTempFile("fw-reboot.bin", imageMake(spec));
  std::string dir  = logDir("run");
  proc_t      tool;
  proc_opts_t opts;
  opts.stdin_null = true;
  ASSERT_TRUE(procStart(&tool, {loaderPath(), "-f", file, "--boards", rigList(rig), "--log-dir", dir}, opts));
  ASSERT_TRUE(logsShow({dir + "/" + fileStem(rig.names[1]) + ".log"}, "firm write : ", 20000));
  ASSERT_TRUE(logsShow({dir + "/" + fileStem(rig.names[0]) + ".log"}, "[ Wait, Reset Booting.. ]", 20000));
  procSignal(&tool, SIGINT);
  proc_result_t r = procWait(&tool, 20000);
  rigStop(&rig);

  EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
  std::vector<summary_line_t> lines = summaryOf(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0].outcome, "ok");
  EXPECT_EQ(lines[0].step, "-");
  EXPECT_EQ(lines[1].outcome, "interrupted");
  EXPECT_EQ(lines[1].step, "write");
  nlohmann::json doc = readJson(dir + "/boards.json");
  expectRecord(doc["boards"][0], rig.names[0], "ok", "-", 0);
  expectRecord(doc["boards"][1], rig.names[1], "interrupted", "write", 0);
  std::string log = downReadFile(dir + "/" + fileStem(rig.names[0]) + ".log");
  EXPECT_NE(log.find("interrupted by Ctrl-C in the reboot wait\nthe board took the new firmware"), std::string::npos)
    << log;
}

// A tool killed outright cannot pass a request on: its boards' processes
// are told to stop by the system (SIGTERM) and take their own exit path.
TEST(BoardsKilled, ChildrenStopWithTheTool)
{
  rig_t rig;
  for (int i = 0; i < 2; i++)
  {
    ASSERT_TRUE(rigAdd(&rig, DEVSIM_UDP, {"--delay-ms", "3000:0x08@2"}));
  }
  proc_t                   tool;
  std::string              dir;
  std::vector<std::string> logs;
  ASSERT_TRUE(startStalledRun(rig, "killed", &tool, &dir, &logs));
  procSignal(&tool, SIGKILL);
  proc_result_t r = procWait(&tool, 5000);
  EXPECT_EQ(r.status, 128 + SIGKILL);
  unsigned waited = 0;
  for (; waited < 5000 && !processesWith(dir).empty(); waited += 50)
  {
    usleep(50000);
  }
  EXPECT_TRUE(processesWith(dir).empty()) << "a board's run outlived the killed tool";
  for (size_t i = 0; i < logs.size(); i++)
  {
    std::string log = downReadFile(logs[i]);
    EXPECT_EQ(log.substr(log.size() >= 6 ? log.size() - 6 : 0), "\nexit\n") << log;
    EXPECT_EQ(readJson(dir + "/" + fileStem(rig.names[i]) + ".json")["status"], 128 + SIGTERM);
  }
  rigStop(&rig);
}

// Lists and options refused before anything starts: a reason on standard
// error, no folder made, and no board asked anything. Status 2 for options
// refused while the command line is read, 1 for what the run refuses (the
// list, the folder, the image).
struct refused_case_t
{
  const char              *name;
  std::vector<std::string> args;                // @SIM, @PTY: simulated boards; @LINK: @PTY through a link; @FILE: the image;
                                                // @DIR: the log folder's path
  const char              *why;                 // on standard error
  bool                     dir_exists = false;  // the folder is there before the run (with a file in it)
  bool                     is_single  = false;  // no --boards: a single run's banner and echoes
  int                      status     = 1;
};

void PrintTo(const refused_case_t &c, std::ostream *os)
{
  *os << c.name;
}

class BoardsRefused : public ::testing::TestWithParam<refused_case_t>
{
};

TEST_P(BoardsRefused, NothingStarts)
{
  const refused_case_t &c = GetParam();
  devsim_t              udp, pty;
  ASSERT_TRUE(devsimStart(&udp, DEVSIM_UDP, {"-v"}));
  ASSERT_TRUE(devsimStart(&pty, DEVSIM_PTY, {"-v"}));
  std::string file = writeTempFile(std::string("fw-refused-") + c.name + ".bin", imageMake(imageSpecWithRecord()));
  std::string dir  = logDir(c.name);
  std::string link = tempDir() + "/port-" + c.name;
  ASSERT_EQ(symlink(pty.endpoint.c_str(), link.c_str()), 0);
  if (c.dir_exists)
  {
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    writeTempFile(dir.substr(tempDir().size() + 1) + "/old.log", "an earlier run\n");
  }
  std::vector<std::string> args = {"-f", file, "--log-dir", dir};
  for (std::string arg : c.args)
  {
    for (const auto &sub : {std::make_pair("@SIM", udp.endpoint), std::make_pair("@PTY", pty.endpoint),
                            std::make_pair("@LINK", link), std::make_pair("@FILE", file),
                            std::make_pair("@DIR", dir)})
    {
      for (size_t at = arg.find(sub.first); at != std::string::npos; at = arg.find(sub.first))
      {
        arg.replace(at, strlen(sub.first), sub.second);
      }
    }
    args.push_back(arg);
  }

  proc_result_t r       = runBoards(args, 20000);
  std::string   udp_err = devsimStop(&udp);
  std::string   pty_err = devsimStop(&pty);

  EXPECT_EQ(r.status, c.status) << r.err;
  if (!c.is_single)
  {
    EXPECT_EQ(r.out, "");
  }
  EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
  struct stat st;
  if (c.dir_exists)
  {
    EXPECT_EQ(downReadFile(dir + "/old.log"), "an earlier run\n");
    EXPECT_NE(stat((dir + "/boards.json").c_str(), &st), 0);
  }
  else
  {
    EXPECT_NE(stat(dir.c_str(), &st), 0) << "the log folder was made";
  }
  EXPECT_NE(stat((dir + ".json").c_str(), &st), 0) << "a report or trace file was made";
  EXPECT_EQ(devsimCount(udp_err, "requests"), 0) << udp_err;
  EXPECT_EQ(devsimCount(pty_err, "requests"), 0) << pty_err;
}

INSTANTIATE_TEST_SUITE_P(
  Rows, BoardsRefused,
  ::testing::Values(
    refused_case_t{"serial_twice", {"--boards", "@PTY,@SIM,@LINK"}, "is named twice"},
    refused_case_t{"udp_twice_default_port", {"--boards", "@SIM,127.0.0.1:5000,127.0.0.1"}, "127.0.0.1:5000 is named twice"},
    refused_case_t{"scan_twice", {"--boards", "scan,@SIM,scan"}, "scan is named twice"},
    refused_case_t{"port_without_scan", {"-p", "127.0.0.1", "--boards", "@SIM"}, "-p narrows a scan", false, false, 2},
    refused_case_t{"audio", {"-m", "audio", "--boards", "@SIM"}, "-m audio is not taken", false, false, 2},
    refused_case_t{"scan_job_too", {"--scan", "--boards", "@SIM"}, "two jobs", false, false, 2},
    refused_case_t{"report_too", {"--boards", "@SIM,@PTY", "--report", "@DIR.json"}, "--boards and --report", false, false, 2},
    refused_case_t{"trace_too", {"--trace", "@DIR.json", "--boards", "@SIM"}, "--boards and --trace", false, false, 2},
    refused_case_t{"dir_not_empty", {"--boards", "@SIM,@PTY"}, "not empty", true},
    refused_case_t{"jobs_zero", {"--boards", "@SIM", "--jobs", "0"}, "--jobs 0: not taken", false, false, 2},
    refused_case_t{"jobs_negative", {"--boards", "@SIM", "--jobs", "-1"}, "--jobs -1: not taken", false, false, 2},
    refused_case_t{"jobs_word", {"--boards", "@SIM", "--jobs", "all"}, "--jobs all: not taken", false, false, 2},
    refused_case_t{"jobs_above", {"--boards", "@SIM", "--jobs", "257"}, "--jobs 257: not taken", false, false, 2},
    refused_case_t{"jobs_alone", {"-p", "@PTY", "--jobs", "2"}, "--jobs is taken with --boards only", false, true, 2},
    refused_case_t{"broadcast", {"--boards", "@SIM,255.255.255.255"}, "a broadcast names no one board"},
    refused_case_t{"udp_word", {"--boards", "udp,@SIM"}, "a broadcast names no one board"},
    refused_case_t{"serial_with_udp", {"-m", "udp", "--boards", "@SIM,@PTY"}, "neither an IPv4 address nor a host name"},
    refused_case_t{"bad_address", {"--boards", "@SIM,192.168.0.300"}, "above 255"},
    refused_case_t{"empty_item", {"--boards", "@SIM,,@PTY"}, "\"\" not taken: empty"},
    refused_case_t{"no_image", {"--boards", "@SIM", "-f", "/nonexistent/fw.bin"}, "cannot be read"}),
  [](const ::testing::TestParamInfo<refused_case_t> &info) { return info.param.name; });

// A board whose own run refuses its command line (status 2: its port's
// path, once under /dev/, is longer than -p takes) is a board not
// flashed; the board beside it is flashed, and the run's status is 1.
TEST(BoardsChild, ARefusedCommandLineIsThatBoardsFailure)
{
  rig_t rig;
  ASSERT_TRUE(rigAdd(&rig, DEVSIM_PTY));
  std::string   image = imageMake(imageSpecWithRecord());
  std::string   file  = writeTempFile("fw-child-refused.bin", image);
  std::string   dir   = logDir("run");
  std::string   name  = std::string(125, 'x');
  proc_result_t r     = runBoards({"-f", file, "--boards", rig.names[0] + "," + name, "--log-dir", dir});
  rigStop(&rig);

  EXPECT_EQ(r.status, 1) << r.err;
  std::vector<summary_line_t> lines = summaryOf(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0].outcome, "ok");
  EXPECT_EQ(lines[1].board, "/dev/" + name);
  EXPECT_EQ(lines[1].outcome, "fail");
  EXPECT_EQ(downCheckFlash(rig.flash[0], image), "");
  nlohmann::json doc = readJson(dir + "/boards.json");
  ASSERT_TRUE(doc.is_object() && doc["boards"].size() == 2) << doc;
  EXPECT_EQ(doc["status"], 1);
  EXPECT_EQ(doc["boards"][1]["outcome"], "fail");
  EXPECT_EQ(doc["boards"][1]["ended"], "status 2");
  std::string log = downReadFile(doc["boards"][1]["log"].get<std::string>());
  EXPECT_NE(log.find("-p argument is 130 characters long, more than 127"), std::string::npos) << log;
}

// On a terminal, one status line per board is redrawn in place while the
// runs go on, then the summary follows on standard output.
TEST(BoardsTerminal, StatusLinesRedrawnInPlace)
{
  std::string script = procSystemProgram("script");
  if (script.empty())
  {
    GTEST_SKIP() << "no script(1) to run the tool on a terminal";
  }
  rig_t rig;
  // Paced so the write loop lasts about a second.
  ASSERT_TRUE(rigAdd(&rig, DEVSIM_PTY, {"--pace-baud", "38400", "--pace-sleep"}));
  ASSERT_TRUE(rigAdd(&rig, DEVSIM_UDP));
  image_spec_t spec;
  spec.length      = 4000;
  std::string file = writeTempFile("fw-term.bin", imageMake(spec));
  std::string cmd  = loaderPath() + " -b 38400 -f " + file + " --boards " + rigList(rig) + " --log-dir " +
                    logDir("run");

  proc_opts_t opts;
  opts.stdin_null = true;
  opts.env        = {"TERM=xterm"};
  proc_result_t r = procRun({script, "-qefc", cmd, "/dev/null"}, BOARDS_RUN_TIMEOUT_MS, opts);
  rigStop(&rig);

  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("\033[2A"), std::string::npos) << "no line redrawn";
  EXPECT_TRUE(std::regex_search(r.out, std::regex(rig.names[0] + " +write +[0-9]+%"))) << r.out;
  EXPECT_NE(r.out.find("reboot_wait"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(rig.names[0] + "\tok\t-\t0x0000\t"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(": started"), std::string::npos) << "line mode on a terminal";
}

// The status lines a terminal was sent: the text after each line's
// "erase line" sequence, with the line end and any other sequence dropped.
std::vector<std::string> statusLines(const std::string &term)
{
  std::vector<std::string> lines;
  std::istringstream       in(term);

  for (std::string line; std::getline(in, line);)
  {
    size_t at = line.rfind("\033[K");
    if (at == std::string::npos)
    {
      continue;
    }
    line = std::regex_replace(line.substr(at + 3), std::regex("\033\\[[0-9;]*[A-Za-z]|\r"), "");
    lines.push_back(line);
  }
  return lines;
}

size_t countWith(const std::vector<std::string> &lines, const std::string &text)
{
  size_t n = 0;
  for (const std::string &line : lines)
  {
    n += line.find(text) != std::string::npos ? 1 : 0;
  }
  return n;
}

struct width_case_t
{
  const char    *name;
  unsigned short cols;
  unsigned short resize_to;  // the terminal is made this wide in the run (0: not)
};

void PrintTo(const width_case_t &c, std::ostream *os)
{
  *os << c.name;
}

class BoardsTerminalWidth : public ::testing::TestWithParam<width_case_t>
{
};

// Boards named as /dev/serial/by-id names them, alike but for the serial
// number near their end: on a terminal of any width no status line is wider
// than the terminal, each name keeps the end that tells it apart, and the
// summary keeps the names whole.
TEST_P(BoardsTerminalWidth, LinesFitAndNamesKeepTheirEnds)
{
  const width_case_t &c = GetParam();
  rig_t               rig;
  // Paced so the write loop lasts about a second.
  ASSERT_TRUE(rigAdd(&rig, DEVSIM_PTY, {"--pace-baud", "38400", "--pace-sleep"}));
  ASSERT_TRUE(rigAdd(&rig, DEVSIM_PTY, {"--pace-baud", "38400", "--pace-sleep"}));
  ASSERT_TRUE(rigAdd(&rig, DEVSIM_UDP));
  std::string by_id = tempDir() + "/by-id-" + c.name;
  ASSERT_EQ(mkdir(by_id.c_str(), 0755), 0);
  const std::string tails[2] = {"A50285BI-if00-port0", "A50285BJ-if00-port0"};
  for (int i = 0; i < 2; i++)
  {
    std::string link = by_id + "/usb-ZOV_Bench_Serial_Adapter_" + tails[i];
    ASSERT_EQ(symlink(rig.names[i].c_str(), link.c_str()), 0);
    rig.names[i] = link;
  }
  image_spec_t spec;
  spec.length      = 4000;
  std::string file = writeTempFile(std::string("fw-width-") + c.name + ".bin", imageMake(spec));

  proc_t      tool;
  proc_opts_t opts;
  opts.stdin_null      = true;
  opts.env             = {"TERM=xterm"};
  opts.stderr_pty_cols = c.cols;
  ASSERT_TRUE(procStart(&tool, {loaderPath(), "-b", "38400", "-f", file, "--boards", rigList(rig), "--log-dir", logDir("run")}, opts));
  // Whole lines before the resize, and after the redraws it may have caught.
  size_t resize_at  = std::string::npos;
  size_t resized_at = std::string::npos;
  if (c.resize_to != 0)
  {
    procWaitFor(&tool, "\x01", 1500);
    resize_at = tool.err.rfind('\n');
    ASSERT_TRUE(procResize(&tool, c.resize_to));
    procWaitFor(&tool, "\x01", 600);
    resized_at = tool.err.rfind('\n');
  }
  proc_result_t r = procWait(&tool, BOARDS_RUN_TIMEOUT_MS);
  rigStop(&rig);

  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> all    = statusLines(r.err);
  std::vector<std::string> before = statusLines(r.err.substr(0, resize_at));
  std::vector<std::string> after =
    resized_at == std::string::npos ? std::vector<std::string>() : statusLines(r.err.substr(resized_at + 1));
  ASSERT_GE(before.size(), 3u) << r.err;
  for (const auto &part : {std::make_pair(&all, c.cols), std::make_pair(&after, c.resize_to)})
  {
    for (const std::string &line : *part.first)
    {
      EXPECT_LE(line.size(), part.second) << "wider than the terminal: \"" << line << "\"";
    }
  }
  if (c.resize_to != 0)
  {
    EXPECT_GE(after.size(), 3u) << "no redraw after the resize: " << r.err;
  }
  // Every redraw shows every board, each by the end of its name.
  size_t redraws = countWith(all, rig.names[2]);
  EXPECT_GT(redraws, 0u) << r.err;
  for (int i = 0; i < 2; i++)
  {
    EXPECT_EQ(countWith(all, tails[i]), redraws) << tails[i];
    for (const std::string &line : before)
    {
      if (line.find(tails[i]) != std::string::npos)
      {
        EXPECT_EQ(line.find(rig.names[i]) != std::string::npos, c.cols >= 200) << "whole where it fits: " << line;
      }
    }
    EXPECT_NE(r.out.find(rig.names[i] + "\tok\t-\t0x0000\t"), std::string::npos) << r.out;
  }
  EXPECT_TRUE(std::regex_search(r.err, std::regex("write +[0-9]+%"))) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Widths, BoardsTerminalWidth,
                         ::testing::Values(width_case_t{"cols60", 60, 0}, width_case_t{"cols80", 80, 0},
                                           width_case_t{"cols200_then_60", 200, 60}),
                         [](const ::testing::TestParamInfo<width_case_t> &info) { return info.param.name; });

// Three boards, each a host of its own behind a bridge, found by a scan
// and flashed in address order; a board the list also names by address is
// named twice.
TEST(BoardsNetwork, ScanFindsAndFlashesEveryBoard)
{
  if (!netnsInside())
  {
    netnsRerunSelf();
    return;
  }
  const std::string net = "10.78.0";
  ASSERT_TRUE(netnsBridgeUp(net));
  image_spec_t spec      = imageSpecWithRecord();
  std::string  image     = imageMake(spec);
  std::string  file      = writeTempFile("fw-scan.bin", image);
  int          numbers[] = {100, 9, 11};
  netns_host_t host[3];
  std::string  flash[3];
  for (int i = 0; i < 3; i++)
  {
    flash[i] = tempDir() + "/flash-scan-" + std::to_string(numbers[i]) + ".bin";
    ASSERT_TRUE(netnsHostStart(&host[i], net, numbers[i],
                               {devsimPath(), "--udp", "0.0.0.0:5000", "--flash-out", flash[i], "--max-requests", "1000"}));
    std::string endpoint;
    ASSERT_TRUE(procReadLine(&host[i].proc, &endpoint, 5000));
  }

  std::string   dir = logDir("scan");
  proc_result_t r   = runBoards({"-f", file, "--boards", "scan", "--wait", "300", "--log-dir", dir});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<summary_line_t> lines = summaryOf(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0].board, net + ".9:5000");
  EXPECT_EQ(lines[1].board, net + ".11:5000");
  EXPECT_EQ(lines[2].board, net + ".100:5000");
  for (const summary_line_t &line : lines)
  {
    EXPECT_EQ(line.outcome, "ok") << line.board;
  }
  EXPECT_NE(r.err.find("scan: 3 boards answered"), std::string::npos) << r.err;

  // -p narrows the scan to one board; the same board by address is named twice.
  r = runBoards({"-f", file, "-p", net + ".11", "--boards", "scan," + net + ".11", "--wait", "300",
                 "--log-dir", logDir("twice")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(net + ".11:5000 is named twice (\"scan\" and \"" + net + ".11\")"), std::string::npos) << r.err;

  for (int i = 0; i < 3; i++)
  {
    netnsHostStop(&host[i]);
    EXPECT_EQ(downCheckFlash(flash[i], image), "") << numbers[i];
  }
}

}  // namespace
