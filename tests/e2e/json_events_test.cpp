// --json through the real tool and the simulator: every job, on success and
// on each kind of failure, writes only events on standard output, each line
// valid under doc/events.schema.json, a start first (when a job runs) and
// the result last; the steps' begin and end agree with the run report; the
// result's record is what --report writes; and standard error and the exit
// status are exactly those of the same run without --json.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "ap_sha.h"
#include "audio_run.h"
#include "diag_files.h"
#include "download_e2e.h"
#include "json_events.h"

using nlohmann::json;

namespace {

#define JSON_RUN_TIMEOUT_MS 60000

// A simulated board of a case, and what the command line calls it.
struct sim_spec_t
{
  devsim_link_t            link = DEVSIM_PTY;
  std::vector<std::string> args;
  std::string              area;  // the firmware area it starts with ("": erased)
};

struct json_case_t
{
  const char              *name;
  std::vector<sim_spec_t>  sims;
  // The tool's words: {PORT} and {PORT2} are the boards' endpoints, {ADDR}
  // the first board's UDP address and port, {IMAGE} a good image, {RAW} an
  // image without its record, {WAV} a short WAV, {OUT} a new file, {DIR} a
  // new folder, {LEDGER} a new ledger, {EMPTY} an empty file, {BROKEN} a
  // ledger whose first line is no JSON.
  std::vector<std::string> words;
  const char              *job;  // the start event's, nullptr: no job runs
  int                      status;
  const char              *step;  // the result's failing step, nullptr: none
  unsigned                 err;
};

void PrintTo(const json_case_t &c, std::ostream *os)
{
  *os << c.name;
}

std::string testImage(size_t length = 3000)
{
  image_spec_t spec;
  spec.length = length;
  return imageMake(spec);
}

// A board flashed with image: the tag record at 0, the image from 1024.
std::string areaOf(const std::string &image)
{
  return downFlashArea(image);
}

const std::string kImage = testImage();

std::vector<json_case_t> jsonCases(void)
{
  sim_spec_t pty;
  sim_spec_t udp;
  sim_spec_t flashed;
  udp.link     = DEVSIM_UDP;
  flashed.area = areaOf(kImage);
  auto with    = [](sim_spec_t sim, std::vector<std::string> args) {
    sim.args = args;
    return sim;
  };

  // clang-format off
  return {
    {"DownloadSerial", {pty}, {"-p", "{PORT}", "-f", "{IMAGE}"}, "download", 0, nullptr, 0},
    {"DownloadUdp", {udp}, {"-m", "udp", "-p", "{PORT}", "-f", "{IMAGE}"}, "download", 0, nullptr, 0},
    {"DownloadEraseRefused", {with(pty, {"--fail", "0x07:0x0C"})}, {"-p", "{PORT}", "-f", "{IMAGE}"},
     "download", 1, "erase", 0x0C},
    {"DownloadVerifyRefused", {with(udp, {"--fail", "0x0A:0x11"})}, {"-m", "udp", "-p", "{PORT}", "-f", "{IMAGE}"},
     "download", 1, "verify", 0x11},
    {"DownloadImageRefused", {pty}, {"-p", "{PORT}", "-f", "{RAW}"}, "download", 1, nullptr, 0},
    {"DownloadForcedWarns", {pty}, {"-p", "{PORT}", "-f", "{RAW}", "--force"}, "download", 0, nullptr, 0},
    {"DownloadSkipSame", {flashed}, {"-p", "{PORT}", "-f", "{IMAGE}", "--skip-same", "--read-back"},
     "download", 0, nullptr, 0},
    {"CommandLineRefused", {pty}, {"-p", "{PORT}", "-f", "{IMAGE}", "--wait", "0"}, nullptr, 2, nullptr, 0},
    {"UnknownLongOption", {pty}, {"-p", "{PORT}", "-f", "{IMAGE}", "--jsn"}, nullptr, 2, nullptr, 0},
    {"StreamSerial", {pty}, {"-m", "audio", "-p", "{PORT}", "-b", "115200", "-f", "{WAV}"}, "audio", 0, nullptr, 0},
    {"StreamBeginRefused", {with(pty, {"--fail", "0x21:0x02"})},
     {"-m", "audio", "-p", "{PORT}", "-b", "115200", "-f", "{WAV}"}, "audio", 1, "begin", 0x02},
    {"InfoUdp", {udp}, {"-m", "udp", "-p", "{PORT}", "--info"}, "info", 0, nullptr, 0},
    {"InfoSilentBoard", {with(pty, {"--drop-every", "1:0x00"})}, {"-p", "{PORT}", "--info"}, "info", 1, "read_info", 0x22},
    {"ReadSerial", {flashed}, {"-p", "{PORT}", "--read", "{OUT}"}, "read", 0, nullptr, 0},
    {"ReadWithoutTag", {with(pty, {"--no-tag"})}, {"-p", "{PORT}", "--read", "{OUT}"}, "read", 1, "read_tag", 0},
    {"CompareIdentical", {flashed}, {"-p", "{PORT}", "--compare", "{IMAGE}"}, "compare", 0, nullptr, 0},
    {"CompareDifferent", {pty}, {"-p", "{PORT}", "--compare", "{IMAGE}"}, "compare", 1, nullptr, 0},
    {"ScanOneBoard", {udp}, {"--scan", "-p", "{ADDR}", "--wait", "300"}, "scan", 0, nullptr, 0},
    {"ScanNoBoard", {with(udp, {"--drop-every", "1:0x00"})}, {"--scan", "-p", "{ADDR}", "--wait", "100"},
     "scan", 1, nullptr, 0},
    {"ListPorts", {}, {"--list-ports"}, "list-ports", 0, nullptr, 0},
    {"BoardsBothFlashed", {pty, pty}, {"-f", "{IMAGE}", "--boards", "{PORT},{PORT2}", "--log-dir", "{DIR}"},
     "boards", 0, nullptr, 0},
    {"BoardsOneFails", {pty, with(pty, {"--fail", "0x07:0x0C"})},
     {"-f", "{IMAGE}", "--boards", "{PORT},{PORT2}", "--log-dir", "{DIR}"}, "boards", 1, nullptr, 0},
    // The control of the board: its steps are begun and ended as the
    // download's are, and its record's keys are the schema's.
    {"DownloadConfirmBoot", {with(pty, {"--boot-ms", "200"})}, {"-p", "{PORT}", "-f", "{IMAGE}", "--confirm-boot=3"},
     "download", 0, nullptr, 0},
    {"DownloadBootFails", {with(udp, {"--boot-ms", "200", "--boot-fail"})},
     {"-m", "udp", "-p", "{PORT}", "-f", "{IMAGE}", "--confirm-boot=3"}, "download", 1, "boot_check", 0x12},
    {"DownloadNeverBoots", {with(pty, {"--boot-ms", "100000"})}, {"-p", "{PORT}", "-f", "{IMAGE}", "--confirm-boot=1"},
     "download", 1, "boot_check", 0x22},
    {"JumpConfirmBoot", {with(flashed, {"--boot-ms", "200"})}, {"-p", "{PORT}", "--jump", "--confirm-boot=3"},
     "jump", 0, nullptr, 0},
    {"JumpRefused", {with(flashed, {"--fail", "0x0C:0x12"})}, {"-p", "{PORT}", "--jump"}, "jump", 1, "jump", 0x12},
    {"CompareJump", {flashed}, {"-p", "{PORT}", "--compare", "{IMAGE}", "--jump"}, "compare", 0, nullptr, 0},
    {"Erase", {flashed}, {"-p", "{PORT}", "--erase", "--yes"}, "erase", 0, nullptr, 0},
    {"EraseRefusedByBoard", {with(flashed, {"--fail", "0x07:0x0C"})}, {"-p", "{PORT}", "--erase", "--yes"}, "erase", 1,
     "erase", 0x0C},
    {"EraseWithoutYes", {flashed}, {"-p", "{PORT}", "--erase"}, nullptr, 2, nullptr, 0},
    {"DryRunDownload", {pty}, {"-p", "{PORT}", "-f", "{IMAGE}", "--dry-run"}, "download", 0, nullptr, 0},
    {"DryRunOutsideTheArea", {with(pty, {"--flash-size", "2048"})}, {"-p", "{PORT}", "-f", "{IMAGE}", "--dry-run"},
     "download", 1, "range_check", 0x0D},
    {"DryRunSkipSame", {flashed}, {"-p", "{PORT}", "-f", "{IMAGE}", "--skip-same", "--dry-run"}, "download", 0,
     nullptr, 0},
    {"DryRunErase", {flashed}, {"-p", "{PORT}", "--erase", "--yes", "--erase-len", "4096", "--dry-run"}, "erase", 0,
     nullptr, 0},
    {"ResetOnAPortWithoutLines", {pty}, {"-p", "{PORT}", "--info", "--reset", "dtr-rts"}, "info", 1, "reset", 0},
    {"ResetOverUdp", {udp}, {"-m", "udp", "-p", "{PORT}", "-f", "{IMAGE}", "--reset", "dtr"}, nullptr, 2, nullptr, 0},
    {"DownloadWithLedger", {pty}, {"-p", "{PORT}", "-f", "{IMAGE}", "--ledger", "{LEDGER}"}, "download", 0, nullptr, 0},
    {"LedgerCheckEmpty", {}, {"--ledger-check", "{EMPTY}"}, "ledger-check", 0, nullptr, 0},
    {"LedgerCheckBroken", {}, {"--ledger-check", "{BROKEN}"}, "ledger-check", 1, nullptr, 0},
    {"LedgerOfAScan", {udp}, {"--scan", "-p", "{ADDR}", "--ledger", "{LEDGER}"}, nullptr, 2, nullptr, 0},
    {"WatchWithJobs", {pty}, {"-f", "{IMAGE}", "--watch", "--boards", "{PORT}", "--jobs", "2"}, nullptr, 2, nullptr, 0},
    {"CountWithoutWatch", {pty}, {"-p", "{PORT}", "-f", "{IMAGE}", "--count", "1"}, nullptr, 2, nullptr, 0},
    // Read when the command line is: a usb: name that finds no port runs no job.
    {"UsbNameMatchesNone", {}, {"-p", "usb:zov-no-such-serial", "-f", "{IMAGE}"}, nullptr, 1, nullptr, 0},
  };
  // clang-format on
}

struct json_run_t
{
  proc_result_t            tool;
  std::vector<std::string> endpoints;
  std::string              report;  // the --report file the run wrote, "" when none was asked
};

std::string caseTag(const json_case_t &c, bool is_json)
{
  static int count = 0;
  return std::string(c.name) + (is_json ? "-json-" : "-plain-") + std::to_string(count++);
}

// Runs the case once, against boards started for it alone.
json_run_t runCase(const json_case_t &c, bool is_json, const std::vector<std::string> &extra = {})
{
  json_run_t            run;
  std::vector<devsim_t> sims(c.sims.size());
  std::string           tag = caseTag(c, is_json);
  std::string           dir = tempDir() + "/json-" + tag;

  mkdir(dir.c_str(), 0700);
  for (size_t i = 0; i < c.sims.size(); i++)
  {
    std::vector<std::string> args = downSimVersionArgs();
    args.insert(args.end(), c.sims[i].args.begin(), c.sims[i].args.end());
    if (!c.sims[i].area.empty())
    {
      args.insert(args.end(), {"--flash-in", writeTempFile("area-" + tag + ".bin", c.sims[i].area)});
    }
    EXPECT_TRUE(devsimStart(&sims[i], c.sims[i].link, args));
    run.endpoints.push_back(sims[i].endpoint);
  }
  image_spec_t raw;
  raw.has_ver                             = false;
  std::map<std::string, std::string> fill = {
    {"{PORT}", run.endpoints.empty() ? "" : run.endpoints[0]},
    {"{PORT2}", run.endpoints.size() < 2 ? "" : run.endpoints[1]},
    {"{ADDR}", run.endpoints.empty() ? "" : run.endpoints[0]},
    {"{IMAGE}", writeTempFile("fw-" + tag + ".bin", kImage)},
    {"{RAW}", writeTempFile("raw-" + tag + ".bin", imageMake(raw))},
    {"{WAV}", writeTempFile("tone-" + tag + ".wav", audio_e2e::makeRawWav(2, 16000, 24000))},
    {"{OUT}", dir + "/board.bin"},
    {"{DIR}", dir + "/logs"},
    {"{LEDGER}", dir + "/ledger.jsonl"},
    {"{EMPTY}", writeTempFile("empty-" + tag + ".jsonl", "")},
    {"{BROKEN}", writeTempFile("broken-" + tag + ".jsonl", "not a line of a ledger\n")},
  };
  std::vector<std::string> argv = {loaderPath()};
  for (std::string word : c.words)
  {
    for (const auto &f : fill)
    {
      size_t at = word.find(f.first);
      if (at != std::string::npos)
      {
        word.replace(at, f.first.size(), f.second);
      }
    }
    argv.push_back(word);
  }
  argv.insert(argv.end(), extra.begin(), extra.end());
  if (is_json)
  {
    argv.push_back("--json");
  }
  proc_opts_t opts;
  opts.stdin_null = true;
  run.tool        = procRun(argv, JSON_RUN_TIMEOUT_MS, opts);
  for (devsim_t &sim : sims)
  {
    devsimStop(&sim);
  }
  return run;
}

// Lines of standard error that name a run's own files, boards or times are
// made alike: the rest must be the same with and without --json.
std::string maskRun(std::string err, const json_run_t &run)
{
  for (size_t i = 0; i < run.endpoints.size(); i++)
  {
    for (size_t at; (at = err.find(run.endpoints[i])) != std::string::npos;)
    {
      err.replace(at, run.endpoints[i].size(), "{BOARD" + std::to_string(i) + "}");
    }
  }
  err = std::regex_replace(err, std::regex(R"(/tmp/[^ :\n]*)"), "{FILE}");
  err = std::regex_replace(err, std::regex(R"([0-9]+\.[0-9] s)"), "# s");
  // Boards run at once: which ends first is theirs to say.
  if (run.endpoints.size() > 1)
  {
    std::vector<std::string> lines;
    std::istringstream       in(err);
    for (std::string line; std::getline(in, line);)
    {
      lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    err.clear();
    for (const std::string &line : lines)
    {
      err += line + "\n";
    }
  }
  return err;
}

// The steps' events agree with the report: each end comes after its own
// begin, and the last end of each step is the outcome the record keeps.
void expectStepsMatchRecord(const json_events_t &events, const json &record)
{
  std::map<std::string, std::string> last_end;
  std::string                        open;

  for (const json &e : events.events)
  {
    if (e.value("event", "") == "begin")
    {
      open = e["step"];
    }
    else if (e.value("event", "") == "end")
    {
      if (last_end.count(e["step"]) == 0)
      {
        EXPECT_EQ(open, e["step"]) << "an end without its begin";
      }
      last_end[e["step"]] = e["outcome"];
    }
  }
  for (const json &step : record["steps"])
  {
    std::string name = step["name"];
    if (step["outcome"] == "skipped")
    {
      EXPECT_EQ(last_end.count(name), 0u) << name << " was skipped but has an end";
    }
    else
    {
      ASSERT_EQ(last_end.count(name), 1u) << name << " has no end";
      EXPECT_EQ(last_end[name], step["outcome"]) << name;
    }
  }
}

class JsonEvents : public ::testing::TestWithParam<json_case_t>
{
};

TEST_P(JsonEvents, EventsOnStandardOutputTheRestAsWithout)
{
  const json_case_t &c     = GetParam();
  json_run_t         plain = runCase(c, false);
  json_run_t         run   = runCase(c, true);

  ASSERT_FALSE(run.tool.timed_out);
  EXPECT_EQ(plain.tool.status, c.status) << plain.tool.err;
  EXPECT_EQ(run.tool.status, plain.tool.status);
  EXPECT_EQ(maskRun(run.tool.err, run), maskRun(plain.tool.err, plain));

  json_events_t events = jsonEvents(run.tool.out);
  EXPECT_EQ(events.faults, "") << run.tool.out;
  ASSERT_FALSE(events.events.empty());
  // Nothing of the transcript is left on standard output.
  EXPECT_EQ(std::count(run.tool.out.begin(), run.tool.out.end(), '\n'), (long)events.events.size());

  const json &first  = events.events.front();
  json        result = jsonResult(events);
  EXPECT_EQ(result["event"], "result");
  EXPECT_EQ(result["status"], c.status);
  EXPECT_EQ(std::count_if(events.events.begin(), events.events.end(),
                          [](const json &e) { return e["event"] == "result" && !e.contains("board"); }),
            1);
  if (c.job == nullptr)
  {
    EXPECT_EQ(events.events.size(), 1u) << "a refused command line runs no job: no start";
    EXPECT_TRUE(result["record"].is_null());
    return;
  }
  EXPECT_EQ(first["event"], "start");
  EXPECT_EQ(first["job"], c.job);
  EXPECT_EQ(first["tool"]["version"], "V231213R1");
  EXPECT_EQ(first["args"].back(), "--json");
  EXPECT_EQ(result["step"], c.step != nullptr ? json(c.step) : json(nullptr));
  EXPECT_EQ(result["err"], c.err);
  EXPECT_EQ(result["hint"].is_null(), c.err == 0) << result.dump();
  ASSERT_TRUE(result["record"].is_object()) << result.dump();
  const json &record = result["record"];
  if (record.contains("report_version"))
  {
    EXPECT_EQ(record["status"], c.status);
    expectStepsMatchRecord(events, record);
  }
}

INSTANTIATE_TEST_SUITE_P(Job, JsonEvents, ::testing::ValuesIn(jsonCases()),
                         [](const ::testing::TestParamInfo<json_case_t> &info) { return info.param.name; });

const json_case_t &caseNamed(const std::string &name)
{
  static std::vector<json_case_t> cases = jsonCases();
  for (const json_case_t &c : cases)
  {
    if (name == c.name)
    {
      return c;
    }
  }
  throw std::runtime_error("no case " + name);
}

// The result's record is the run report: with --report as well, the file
// and the record are the same object.
TEST(JsonEventsRecord, IsWhatReportWrites)
{
  for (const char *name : {"DownloadUdp", "DownloadEraseRefused", "StreamSerial", "ReadSerial", "CompareDifferent",
                           "DownloadBootFails", "Erase", "DryRunDownload"})
  {
    SCOPED_TRACE(name);
    std::string   path   = tempDir() + "/record-" + name + ".json";
    json_run_t    run    = runCase(caseNamed(name), true, {"--report", path});
    json_events_t events = jsonEvents(run.tool.out);
    json          report;
    std::string   why;

    EXPECT_EQ(events.faults, "");
    ASSERT_TRUE(diagReadReport(path, &report, &why)) << why;
    EXPECT_EQ(jsonResult(events)["record"], report);
  }
}

// What a scan lists, the listing of ports and boards.json, each as the
// record of its result; the boards' own events relayed with their names.
TEST(JsonEventsRecord, ListingsAndBoards)
{
  json_run_t    scan   = runCase(caseNamed("ScanOneBoard"), true);
  json_events_t events = jsonEvents(scan.tool.out);
  EXPECT_EQ(events.faults, "");
  json boards = jsonResult(events)["record"]["boards"];
  ASSERT_EQ(boards.size(), 1u) << scan.tool.out;
  EXPECT_EQ(boards[0]["board"], scan.endpoints[0]);
  EXPECT_EQ(boards[0]["mode"], 0);
  EXPECT_TRUE(boards[0]["boot_version"].is_string());
  EXPECT_TRUE(boards[0]["firm_name"].is_string());

  json_run_t many = runCase(caseNamed("BoardsOneFails"), true);
  events          = jsonEvents(many.tool.out);
  EXPECT_EQ(events.faults, "");
  json record = jsonResult(events)["record"];
  ASSERT_EQ(record["boards"].size(), 2u);
  EXPECT_EQ(record["boards"][0]["outcome"], "ok");
  EXPECT_EQ(record["boards"][1]["outcome"], "fail");
  EXPECT_EQ(record["boards"][1]["step"], "erase");
  // Each board's run: its start, its steps, its result, all naming it.
  for (size_t i = 0; i < 2; i++)
  {
    std::vector<std::string> kinds;
    json                     board_result;
    for (const json &e : events.events)
    {
      if (e.value("board", "") == many.endpoints[i])
      {
        kinds.push_back(e["event"]);
        board_result = e["event"] == "result" ? e : board_result;
      }
    }
    ASSERT_GE(kinds.size(), 3u) << many.endpoints[i];
    EXPECT_EQ(kinds.front(), "start");
    EXPECT_EQ(kinds.back(), "result");
    EXPECT_EQ(board_result["status"], i == 0 ? 0 : 1);
    EXPECT_EQ(board_result["err"], i == 0 ? 0 : 0x0C);
  }
  // The tool's own start first and result last carry no board.
  EXPECT_FALSE(events.events.front().contains("board"));
  EXPECT_FALSE(events.events.back().contains("board"));
}

// The steps of the control of the board begin when they do: the boot
// check's begin comes before its wait for a board that never starts; and
// each step of a run is begun and ended once.
TEST(JsonEventsControl, StepsBeginWhenTheyStartAndEndOnce)
{
  json_run_t    run    = runCase(caseNamed("DownloadNeverBoots"), true);
  json_events_t events = jsonEvents(run.tool.out);
  double        begun  = -1;
  double        ended  = -1;

  EXPECT_EQ(events.faults, "");
  for (const json &e : events.events)
  {
    if (e.value("step", "") == "boot_check")
    {
      (e["event"] == "begin" ? begun : ended) = e["t"].get<double>();
    }
  }
  ASSERT_GE(begun, 0) << run.tool.out;
  ASSERT_GE(ended, 0) << run.tool.out;
  // --confirm-boot=1: a second of asking between them.
  EXPECT_GE(ended - begun, 0.9) << run.tool.out;

  for (const char *name : {"DownloadNeverBoots", "Erase", "ResetOnAPortWithoutLines", "DryRunSkipSame", "CompareJump"})
  {
    SCOPED_TRACE(name);
    run    = runCase(caseNamed(name), true);
    events = jsonEvents(run.tool.out);
    std::map<std::string, std::pair<int, int>> told;
    for (const json &e : events.events)
    {
      if (e["event"] == "begin" || e["event"] == "end")
      {
        (e["event"] == "begin" ? told[e["step"]].first : told[e["step"]].second)++;
      }
    }
    EXPECT_FALSE(told.empty()) << run.tool.out;
    for (const auto &step : told)
    {
      EXPECT_EQ(step.second, std::make_pair(1, 1)) << step.first;
    }
  }
}

// A download's result names the image by its SHA-256, as its ledger line
// does; in a run of many boards each board's own result does.
TEST(JsonEventsRecord, TheImageBySha256)
{
  std::string sha = apSha256Hex(kImage.data(), kImage.size());

  json_run_t    one    = runCase(caseNamed("DownloadWithLedger"), true);
  json_events_t events = jsonEvents(one.tool.out);
  EXPECT_EQ(events.faults, "");
  EXPECT_EQ(jsonResult(events)["record"]["image"]["sha256"], sha) << one.tool.out;

  json_run_t many = runCase(caseNamed("BoardsBothFlashed"), true);
  events          = jsonEvents(many.tool.out);
  EXPECT_EQ(events.faults, "");
  int results = 0;
  for (const json &e : jsonEventsOf(events, "result"))
  {
    if (e.contains("board"))
    {
      EXPECT_EQ(e["record"]["image"]["sha256"], sha) << e.dump();
      results++;
    }
  }
  EXPECT_EQ(results, 2);
}

// What --ledger-check found is its result's record: the count, whether the
// chain holds and the last line's SHA-256, or the line that breaks it.
TEST(JsonEventsRecord, WhatTheLedgerCheckFound)
{
  std::string   ledger = tempDir() + "/record-ledger.jsonl";
  std::string   image  = writeTempFile("fw-record-ledger.bin", kImage);
  proc_opts_t   opts;
  proc_result_t runs[2];
  unlink(ledger.c_str());
  opts.stdin_null = true;
  for (proc_result_t &r : runs)
  {
    r = procRun({loaderPath(), "-p", "/dev/zov-no-port", "-f", image, "--ledger", ledger}, JSON_RUN_TIMEOUT_MS, opts);
    ASSERT_EQ(r.status, 1) << r.err;
  }
  std::string text = downReadFile(ledger);
  std::string last = text.substr(text.find('\n') + 1);
  last.pop_back();

  proc_result_t intact = procRun({loaderPath(), "--ledger-check", ledger, "--json"}, JSON_RUN_TIMEOUT_MS, opts);
  json_events_t events = jsonEvents(intact.out);
  EXPECT_EQ(events.faults, "") << intact.out;
  EXPECT_EQ(intact.status, 0) << intact.err;
  EXPECT_EQ(jsonResult(events)["record"], json({{"ledger", ledger},
                                                {"lines", 2},
                                                {"intact", true},
                                                {"last_sha256", apSha256Hex(last.data(), last.size())},
                                                {"broken_line", nullptr},
                                                {"why", nullptr}}));

  // The first line changed: the second's "prev" no longer fits it.
  text[text.find("\"result\":\"fail\"") + 10] = 'F';
  std::ofstream(ledger, std::ios::binary | std::ios::trunc) << text;
  proc_result_t broken = procRun({loaderPath(), "--ledger-check", ledger, "--json"}, JSON_RUN_TIMEOUT_MS, opts);
  events               = jsonEvents(broken.out);
  EXPECT_EQ(events.faults, "") << broken.out;
  EXPECT_EQ(broken.status, 1) << broken.err;
  json record = jsonResult(events)["record"];
  EXPECT_EQ(jsonResult(events)["status"], 1);
  EXPECT_EQ(record["lines"], 2);
  EXPECT_EQ(record["intact"], false);
  EXPECT_TRUE(record["last_sha256"].is_null());
  EXPECT_EQ(record["broken_line"], 2);
  EXPECT_EQ(record["why"], "its \"prev\" is not the SHA-256 of line 1: line 1 was changed, or lines between them "
                           "taken out");
}

// Ctrl-C in the write: the run ends through its exit path with 130, the
// step it was in interrupted, and the result still the last line, whole.
TEST(JsonEventsInterrupt, CtrlCInTheWriteEndsWithTheResult)
{
  devsim_t sim;
  ASSERT_TRUE(devsimStart(&sim, DEVSIM_PTY, {"--answer-delay-ms", "20"}));
  std::string image = writeTempFile("fw-interrupt.bin", testImage(60000));
  proc_t      tool;
  proc_opts_t opts;
  opts.stdin_null = true;
  ASSERT_TRUE(procStart(&tool, {loaderPath(), "-p", sim.endpoint, "-f", image, "--json"}, opts));
  EXPECT_TRUE(procWaitFor(&tool, "\"event\":\"progress\"", 20000));
  procSignal(&tool, SIGINT);
  proc_result_t res = procWait(&tool, 20000);
  devsimStop(&sim);

  EXPECT_EQ(res.status, 130);
  EXPECT_EQ(res.err.find("interrupted by Ctrl-C in the write"), 0u) << res.err;
  json_events_t events = jsonEvents(res.out);
  EXPECT_EQ(events.faults, "") << res.out;
  json result = jsonResult(events);
  EXPECT_EQ(result["status"], 130);
  EXPECT_EQ(result["step"], "write");
  EXPECT_EQ(diagStep(result["record"], "write")["outcome"], "interrupted");
  std::vector<json> ends = jsonEventsOf(events, "end");
  ASSERT_FALSE(ends.empty());
  EXPECT_EQ(ends.back()["step"], "write");
  EXPECT_EQ(ends.back()["outcome"], "interrupted");
}

// Progress events come at most AP_EVENT_PROGRESS_HZ (10) a second of the
// tool's own clock, however fast the blocks go, and they keep coming.
TEST(JsonEventsProgress, AtMostTenASecondOfTheToolsClock)
{
  devsim_t sim;
  ASSERT_TRUE(devsimStart(&sim, DEVSIM_PTY, {"--answer-delay-ms", "8"}));
  std::string   image = writeTempFile("fw-rate.bin", testImage(40000));
  proc_result_t res   = procRun({loaderPath(), "-p", sim.endpoint, "-f", image, "--json"}, JSON_RUN_TIMEOUT_MS);
  devsimStop(&sim);

  ASSERT_EQ(res.status, 0) << res.err;
  json_events_t events = jsonEvents(res.out);
  EXPECT_EQ(events.faults, "");
  std::vector<json> progress = jsonEventsOf(events, "progress");
  std::vector<json> writes   = jsonEventsOf(events, "end");
  // 157 blocks of 256 bytes, each at least 8 ms: over a second of writing.
  ASSERT_GE(progress.size(), 10u);
  uint64_t last_done = 0;
  for (size_t i = 0; i < progress.size(); i++)
  {
    EXPECT_EQ(progress[i]["step"], "write");
    EXPECT_EQ(progress[i]["total"], 40000);
    EXPECT_GT(progress[i]["done"].get<uint64_t>(), last_done);
    last_done = progress[i]["done"];
    if (i > 0)
    {
      EXPECT_GE(progress[i]["t"].get<double>() - progress[i - 1]["t"].get<double>(), 0.1 - 1e-6) << i;
    }
    // Any eleven of them span at least a second.
    if (i >= 10)
    {
      EXPECT_GE(progress[i]["t"].get<double>() - progress[i - 10]["t"].get<double>(), 1.0 - 1e-6) << i;
    }
    EXPECT_GT(progress[i]["bytes_per_s"].get<uint64_t>(), 0u);
  }
}

}  // namespace
