// The run report (--report FILE) of the real tool against the simulator:
// what it holds after good runs, failures and interrupts, that it matches
// the transcript, and that the file at the path is whole or absent at any
// moment.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "ap_sha.h"
#include "audio_e2e.h"
#include "diag_files.h"
#include "download_e2e.h"

using nlohmann::json;

namespace {

std::string reportPath(const std::string &tag)
{
  std::string dir = tempDir() + "/report-" + tag;
  mkdir(dir.c_str(), 0700);
  return dir + "/run.json";
}

// The names in a folder, "." and ".." left out.
std::vector<std::string> folderNames(const std::string &dir)
{
  std::vector<std::string> names;
  DIR                     *d = opendir(dir.c_str());

  for (struct dirent *e; d != nullptr && (e = readdir(d)) != nullptr;)
  {
    std::string n = e->d_name;
    if (n != "." && n != "..")
    {
      names.push_back(n);
    }
  }
  if (d != nullptr)
  {
    closedir(d);
  }
  return names;
}

std::vector<std::string> stepNames(const json &report)
{
  std::vector<std::string> names;
  for (const json &s : report["steps"])
  {
    names.push_back(s["name"]);
  }
  return names;
}

const std::vector<std::string> kDownSteps = {"read_info", "begin", "read_version", "erase", "write",
                                             "tag_write", "verify", "end", "update", "reboot_wait"};

// outcome per step, in the order of kDownSteps
void expectOutcomes(const json &report, const std::vector<std::string> &names,
                    const std::vector<std::string> &outcomes)
{
  ASSERT_EQ(stepNames(report), names);
  for (size_t i = 0; i < names.size(); i++)
  {
    EXPECT_EQ(report["steps"][i]["outcome"], outcomes[i]) << names[i];
    if (outcomes[i] == "skipped")
    {
      EXPECT_EQ(report["steps"][i]["err"], 0) << names[i];
      EXPECT_EQ(report["steps"][i]["ms"], 0) << names[i];
    }
  }
}

// The keys every report has, in their order.
void expectShape(const json &report, const std::string &file_key)
{
  std::vector<std::string> keys;
  for (auto it = report.begin(); it != report.end(); ++it)
  {
    keys.push_back(it.key());
  }
  // nlohmann::json keeps keys sorted: compare as sets.
  std::vector<std::string> want = {"report_version", "tool", "job", "transport", "port", "baud", "peer", "port_path",
                                   "usb", file_key, "device", "steps", "bytes_written", "write_ms", "bytes_per_s", "status",
                                   "started", "duration_ms"};
  if (file_key == "image")
  {
    want.push_back("firmware_area");
    want.push_back("block_size");
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(keys, want);
  EXPECT_EQ(report["report_version"], 1);
  EXPECT_EQ(report["tool"], json({{"name", "zorv-ovik-loader"}, {"version", "V231213R1"}}));
  EXPECT_TRUE(std::regex_match(report.value("started", ""),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
    << report["started"];
}

// A good download over each link: every step ok, the figures those of the
// transcript, the image and the device as the run saw them.
class ReportDownload : public ::testing::TestWithParam<devsim_link_t>
{
};

TEST_P(ReportDownload, GoodRunRecordsEveryStep)
{
  devsim_link_t link = GetParam();
  std::string   path = reportPath(link == DEVSIM_PTY ? "good-serial" : "good-udp");
  image_spec_t  spec;
  down_run_t    run;
  json          report;
  std::string   why;

  spec.length   = 3000;
  time_t before = time(nullptr);
  ASSERT_TRUE(downRun(&run, link, spec, {}, true, {"--report", path}));
  ASSERT_FALSE(run.tool.timed_out);
  EXPECT_EQ(run.tool.status, 0) << run.tool.err;
  size_t block = link == DEVSIM_PTY ? 256 : 1024;
  // Standard output is the transcript without the option.
  EXPECT_EQ(downMaskTimes(run.tool.out), downGoodRun(run.expect, block, run.udp_line));
  EXPECT_EQ(run.tool.err, "");

  ASSERT_TRUE(diagReadReport(path, &report, &why)) << why;
  expectShape(report, "image");
  EXPECT_EQ(report["job"], "download");
  std::string endpoint = run.expect.echo[link == DEVSIM_PTY ? 0 : 1].substr(3);
  EXPECT_EQ(report["port"], endpoint);
  if (link == DEVSIM_PTY)
  {
    EXPECT_EQ(report["transport"], "serial");
    EXPECT_EQ(report["baud"], 19200);
    EXPECT_TRUE(report["peer"].is_null());
  }
  else
  {
    EXPECT_EQ(report["transport"], "udp");
    EXPECT_TRUE(report["baud"].is_null());
    // "ip : ADDR : PORT" of the transcript.
    EXPECT_EQ(report["peer"], endpoint);
  }
  // clang-format off
  EXPECT_EQ(report["image"], json({{"path", run.expect.file}, {"size", 3000}, {"kind", "raw"}, {"range", nullptr},
                                   {"forced", false}, {"refused", nullptr}, {"crc", imageCrc(run.expect.image)},
                                   {"sha256", apSha256Hex(run.expect.image.data(), run.expect.image.size())},
                                   {"version", spec.version}, {"name", spec.name}, {"addr", spec.firm_addr}}));
  EXPECT_EQ(report["firmware_area"], "complete");
  // A pseudo-terminal is no USB port: its path, no USB identity.
  EXPECT_EQ(report["port_path"], GetParam() == DEVSIM_PTY ? json(report["port"]) : json(nullptr));
  EXPECT_TRUE(report["usb"].is_null());
  EXPECT_EQ(report["device"], json({{"mode", "bootloader"}, {"boot_name", "sim-boot"}, {"boot_version", "B2.1"},
                                    {"firm_name", "sim-firm"}, {"firm_version", "F1.7"}}));
  // clang-format on
  expectOutcomes(report, kDownSteps, std::vector<std::string>(10, "ok"));
  for (const json &s : report["steps"])
  {
    EXPECT_EQ(s["err"], 0) << s;
  }

  // Each time the transcript prints is the step's time in the report.
  const std::string &out = run.tool.out;
  EXPECT_EQ(diagStep(report, "begin")["ms"], diagTranscriptMs(out, "## Begin \n##\nOK "));
  EXPECT_EQ(diagStep(report, "read_version")["ms"], diagTranscriptMs(out, "firm   ver : F1.7\nOK "));
  EXPECT_EQ(diagStep(report, "erase")["ms"], diagTranscriptMs(out, "firm erase : OK, "));
  EXPECT_EQ(diagStep(report, "write")["ms"], diagTranscriptMs(out, "firm write : OK, "));
  EXPECT_EQ(diagStep(report, "verify")["ms"], diagTranscriptMs(out, "tag  verify: OK, "));
  EXPECT_EQ(diagStep(report, "update")["ms"], diagTranscriptMs(out, "firm update: OK, "));
  EXPECT_GE(diagStep(report, "reboot_wait")["ms"], 3500);

  EXPECT_EQ(report["bytes_written"], 3000);
  EXPECT_EQ(report["write_ms"], diagTranscriptMs(out, "firm write : OK, "));
  EXPECT_GT(report["bytes_per_s"], 0);
  EXPECT_EQ(report["status"], 0);
  long duration = report["duration_ms"];
  EXPECT_GE(duration, 3500);
  EXPECT_LE(duration, (long)run.tool.elapsed_ms + 1000);
  struct tm started = {};
  ASSERT_NE(strptime(report.value("started", "").c_str(), "%Y-%m-%dT%H:%M:%S", &started), nullptr);
  EXPECT_LE(labs((long)(timegm(&started) - before)), 5L) << report["started"] << " is not when the run began";

  // Only the report is left in its folder: no temporary file.
  EXPECT_EQ(folderNames(path.substr(0, path.rfind('/'))), std::vector<std::string>{"run.json"});
}

INSTANTIATE_TEST_SUITE_P(Link, ReportDownload, ::testing::Values(DEVSIM_PTY, DEVSIM_UDP),
                         [](const ::testing::TestParamInfo<devsim_link_t> &info) {
                           return std::string(info.param == DEVSIM_PTY ? "Serial" : "Udp");
                         });

// Texts of the image and the device, erased flash (0xFF) included, are kept
// as the transcript shows them: escaped, so the file stays valid UTF-8.
TEST(ReportText, DeviceAndImageTextsAsTheTranscriptShowsThem)
{
  std::string  path = reportPath("text");
  image_spec_t spec;
  down_run_t   run;
  json         report;
  std::string  why;

  spec.length        = 2000;  // room for the version record at 1024
  spec.version       = "V1\xFF\xFF";
  spec.version_shown = "V1\\xFF\\xFF";
  spec.name          = "fw\\a\n";
  spec.name_shown    = "fw\\x5Ca\\x0A";
  ASSERT_TRUE(downRun(&run, DEVSIM_PTY, spec, {"--boot-name", "\xFF\xFF\xFF\xFF", "--firm-version", "F\t1"}, true,
                      {"--report", path}));
  EXPECT_EQ(run.tool.status, 0) << run.tool.err;
  const std::string &out = run.tool.out;
  EXPECT_NE(out.find("firm ver   : V1\\xFF\\xFF\n"), std::string::npos) << out;
  EXPECT_NE(out.find("boot   name: \\xFF\\xFF\\xFF\\xFF\n"), std::string::npos) << out;

  ASSERT_TRUE(diagReadReport(path, &report, &why)) << why;
  EXPECT_EQ(report["image"]["version"], spec.version_shown);
  EXPECT_EQ(report["image"]["name"], spec.name_shown);
  EXPECT_EQ(report["device"]["boot_name"], "\\xFF\\xFF\\xFF\\xFF");
  EXPECT_EQ(report["device"]["firm_version"], "F\\x091");
  EXPECT_EQ(report["device"]["firm_name"], "sim-firm");
}

// Failures at different steps: the failing step has the code the transcript
// printed, the steps before it are ok, the ones never reached skipped, and
// the closing reboot wait still ran.
struct fail_case_t
{
  const char              *name;
  std::vector<std::string> sim_args;
  const char              *fail_line;  // the transcript's failure line, up to the code
  const char              *step;
  unsigned                 code;
  const char              *err_name;  // the code's name, as the manual's table gives it
  std::vector<std::string> outcomes;
  const char              *area;  // what the run left in the firmware area
};

// clang-format off
const fail_case_t fail_cases[] = {
  {"EraseRefused", {"--fail", "0x07:0x0C"}, "firm erase : Fail, 0x", "erase", 0x0C, "ERR_BOOT_FLASH_ERASE",
   {"ok", "ok", "ok", "fail", "skipped", "skipped", "skipped", "skipped", "skipped", "ok"}, "incomplete"},
  // All three attempts of the second block refused; the session is ended.
  {"BlockRefused", {"--fail", "0x08@2:0x0E"}, "           err  : 0x", "write", 0x0E, "ERR_BOOT_FLASH_WRITE",
   {"ok", "ok", "ok", "ok", "fail", "skipped", "skipped", "ok", "skipped", "ok"}, "incomplete"},
  {"VerifyRefused", {"--fail", "0x0A:0x11"}, "      err  : 0x", "verify", 0x11, "ERR_BOOT_FW_CRC",
   {"ok", "ok", "ok", "ok", "ok", "ok", "fail", "skipped", "skipped", "ok"}, "incomplete"},
  {"BeginUnanswered", {"--drop-answer", "1:0x0D", "--drop-answer", "2:0x0D", "--drop-answer", "3:0x0D"},
   "bootCmdFirmBegin() : fail 0x", "begin", 0x22, "ERR_CMD_RX_TIMEOUT",
   {"ok", "fail", "skipped", "skipped", "skipped", "skipped", "skipped", "skipped", "skipped", "ok"}, "untouched"},
};
// clang-format on

void PrintTo(const fail_case_t &c, std::ostream *os)
{
  *os << c.name;
}

class ReportFailure : public ::testing::TestWithParam<fail_case_t>
{
};

TEST_P(ReportFailure, FailingStepCarriesTheTranscriptsCode)
{
  const fail_case_t &c    = GetParam();
  std::string        path = reportPath(std::string("fail-") + c.name);
  image_spec_t       spec;
  down_run_t         run;
  json               report;
  std::string        why;

  ASSERT_TRUE(downRun(&run, DEVSIM_PTY, spec, c.sim_args, true, {"--report", path}));
  ASSERT_FALSE(run.tool.timed_out);
  EXPECT_EQ(run.tool.status, 1);
  long   printed = -1;
  size_t at      = run.tool.out.find(c.fail_line);
  ASSERT_NE(at, std::string::npos) << run.tool.out;
  printed = strtol(run.tool.out.c_str() + at + strlen(c.fail_line), nullptr, 16);
  EXPECT_EQ(printed, (long)c.code);

  ASSERT_TRUE(diagReadReport(path, &report, &why)) << why;
  expectShape(report, "image");
  expectOutcomes(report, kDownSteps, c.outcomes);
  EXPECT_EQ(diagStep(report, c.step)["err"], printed);
  EXPECT_EQ(diagStep(report, c.step)["err_name"], c.err_name);
  for (const json &s : report["steps"])
  {
    if (s["name"] != c.step && s["name"] != "end")
    {
      EXPECT_EQ(s["err"], 0) << s;
      EXPECT_TRUE(s["err_name"].is_null()) << s;
    }
  }
  EXPECT_EQ(report["status"], 1);
  // Once the erase was asked for, the board needs a new download: said on
  // standard error too, once.
  EXPECT_EQ(report["firmware_area"], c.area);
  const std::string line  = "the firmware area is now incomplete: the board needs a new download before it can start a firmware\n";
  size_t            lines = 0;
  for (size_t at = 0; (at = run.tool.err.find(line, at)) != std::string::npos; at += line.size())
  {
    lines++;
  }
  EXPECT_EQ(lines, std::string(c.area) == "incomplete" ? 1u : 0u) << run.tool.err;
  if (std::string(c.step) == "write")
  {
    EXPECT_EQ(report["bytes_written"], 256) << "the first block went through";
  }
}

INSTANTIATE_TEST_SUITE_P(Device, ReportFailure, ::testing::ValuesIn(fail_cases),
                         [](const ::testing::TestParamInfo<fail_case_t> &info) { return info.param.name; });

// An image file to flash and a simulator that holds the answer to the
// second block for 3 s, so the run can be cut in the write loop.
struct held_run_t
{
  devsim_t    sim;
  proc_t      tool;
  std::string path;
  std::string trace;
};

void startHeldRun(held_run_t *p, const std::string &tag)
{
  image_spec_t spec;

  spec.length = 2500;
  p->path     = reportPath(tag);
  p->trace    = tempDir() + "/" + tag + ".trace";
  ASSERT_TRUE(devsimStart(&p->sim, DEVSIM_PTY, {"--delay-ms", "3000:0x08@2"}));
  std::string file = writeTempFile("fw-" + tag + ".bin", imageMake(spec));
  proc_opts_t opts;
  opts.stdin_null = true;
  ASSERT_TRUE(procStart(&p->tool, {loaderPath(), "-p", p->sim.endpoint, "-f", file, "--report", p->path, "--trace", p->trace}, opts));
  ASSERT_TRUE(procWaitFor(&p->tool, "firm write : 10%", 20000)) << p->tool.out;
  procWaitFor(&p->tool, "\x01never\x01", 200);
}

// Ctrl-C in the write loop: the write step was interrupted, nothing after
// it ran, the status is 130 in the report as at the exit. The trace, in a
// buffer until then, is all there, down to the cut wait.
TEST(ReportInterrupt, SigintMidWrite)
{
  held_run_t  run;
  json        report;
  std::string why;

  startHeldRun(&run, "sigint");
  // Until the run ends there is no report at the path.
  EXPECT_NE(access(run.path.c_str(), F_OK), 0);
  procSignal(&run.tool, SIGINT);
  proc_result_t r = procWait(&run.tool, 10000);
  devsimStop(&run.sim);

  EXPECT_EQ(r.status, 130) << r.out << r.err;
  ASSERT_TRUE(diagReadReport(run.path, &report, &why)) << why;
  expectOutcomes(report, kDownSteps,
                 {"ok", "ok", "ok", "ok", "interrupted", "skipped", "skipped", "skipped", "skipped", "skipped"});
  EXPECT_EQ(diagStep(report, "write")["err"], 0);
  EXPECT_EQ(report["bytes_written"], 256);
  EXPECT_EQ(report["status"], 130);
  EXPECT_EQ(report["firmware_area"], "incomplete");
  EXPECT_NE(r.err.find("the firmware area is now incomplete: the board needs a new download before it can start a firmware"),
            std::string::npos)
    << r.err;

  std::vector<trace_line_t> lines = diagReadTrace(downReadFile(run.trace));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].line.substr(lines[0].line.find(' ') + 1), "tx type=0 cmd=0x0000 err=0x0000 len=0");
  EXPECT_EQ(lines.back().text, "interrupted waiting for cmd=0x0008");
  EXPECT_EQ(lines[lines.size() - 2].kind, "tx");
  EXPECT_EQ(lines[lines.size() - 2].data.substr(0, 4), std::string("\x00\x05\x00\x00", 4)) << "the second block";
}

// kill -9 cannot be caught: a report from an earlier run at the path stays
// as it was, whole, and no temporary file is left beside it.
TEST(ReportInterrupt, KillLeavesNoPartialFile)
{
  held_run_t  run;
  std::string old = "{\"earlier\": true}\n";

  std::string dir = reportPath("kill");
  dir             = dir.substr(0, dir.rfind('/'));
  ASSERT_EQ(writeTempFile("report-kill/run.json", old), dir + "/run.json");
  startHeldRun(&run, "kill");
  EXPECT_EQ(downReadFile(run.path), old) << "the earlier report was touched before the end";
  procSignal(&run.tool, SIGKILL);
  procWait(&run.tool, 10000);
  devsimStop(&run.sim);

  EXPECT_EQ(downReadFile(run.path), old);
  EXPECT_EQ(folderNames(dir), std::vector<std::string>{"run.json"});
}

// A reader polling the path while runs write their reports to it sees
// nothing, or one whole report, every time; never a part of one.
TEST(ReportAtomic, PathHoldsNothingOrAWholeObject)
{
  std::string       path    = reportPath("poll");
  std::string       missing = tempDir() + "/no-such-image.bin";
  std::atomic<bool> stop{false};
  std::atomic<long> whole{0};
  bool              is_bad = false;
  std::string       bad;

  std::thread reader([&] {
    while (!stop)
    {
      std::ifstream f(path, std::ios::binary);
      if (!f.is_open())
      {
        continue;  // nothing at the path
      }
      std::stringstream text;
      text << f.rdbuf();
      json obj = json::parse(text.str(), nullptr, false);
      if (obj.is_discarded() || !obj.is_object() || !obj.contains("duration_ms"))
      {
        is_bad = true;
        bad    = text.str();
        return;
      }
      whole++;
    }
  });
  // Runs that end at once (the image is missing), each with its report.
  for (int i = 0; i < 40; i++)
  {
    proc_result_t r = procRun({loaderPath(), "-p", "/dev/null", "-f", missing, "--report", path}, 10000);
    ASSERT_EQ(r.status, 1) << r.out << r.err;
  }
  stop = true;
  reader.join();
  EXPECT_FALSE(is_bad) << "a reader saw part of a report: [" << bad << "]";
  EXPECT_GT(whole.load(), 0) << "the reader never saw the report";
  EXPECT_EQ(folderNames(path.substr(0, path.rfind('/'))), std::vector<std::string>{"run.json"});
}

// A stream over UDP: the WAV file's fields, the three steps, the bytes of
// the 16-bit stereo stream sent.
TEST(ReportAudio, StreamOverUdp)
{
  std::string path = reportPath("audio-udp");
  std::string wav  = writeTempFile("report-audio.wav", audio_e2e::makeRawWav(2, 8000, 1024 + 4000));
  devsim_t    sim;
  json        report;
  std::string why;

  ASSERT_TRUE(devsimStart(&sim, DEVSIM_UDP, {"--audio-room-fixed", "1000"}));
  std::vector<std::string> argv = audio_e2e::toolArgs(DEVSIM_UDP, sim.endpoint, wav);
  argv.insert(argv.end(), {"--report", path});
  proc_opts_t opts;
  opts.stdin_null = true;
  proc_result_t r = procRun(argv, 20000, opts);
  devsimStop(&sim);

  EXPECT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(diagReadReport(path, &report, &why)) << why;
  expectShape(report, "wav");
  EXPECT_EQ(report["job"], "audio");
  EXPECT_EQ(report["transport"], "udp");
  EXPECT_EQ(report["port"], sim.endpoint);
  EXPECT_EQ(report["peer"], sim.endpoint);
  EXPECT_EQ(report["wav"], json({{"path", wav}, {"size", 5024}, {"channels", 2}, {"rate", 8000}, {"bits", 16}}));
  EXPECT_EQ(report["device"]["mode"], nullptr);
  expectOutcomes(report, {"begin", "stream", "end"}, {"ok", "ok", "ok"});
  EXPECT_EQ(report["bytes_written"], 4000);
  EXPECT_EQ(report["status"], 0);
}

// A stream the device refuses to begin: begin fails with its code, the
// stream never runs, the end is still sent.
TEST(ReportAudio, BeginRefusedOverSerial)
{
  std::string path = reportPath("audio-begin");
  std::string wav  = writeTempFile("report-audio-begin.wav", audio_e2e::makeRawWav(1, 16000, 1024 + 2000));
  devsim_t    sim;
  json        report;
  std::string why;

  ASSERT_TRUE(devsimStart(&sim, DEVSIM_PTY, {"--fail", "0x21:0x0F"}));
  std::vector<std::string> argv = audio_e2e::toolArgs(DEVSIM_PTY, sim.endpoint, wav);
  argv.insert(argv.end(), {"--report", path});
  proc_opts_t opts;
  opts.stdin_null = true;
  proc_result_t r = procRun(argv, 20000, opts);
  devsimStop(&sim);

  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("audioCmdBegin()\n  err 0x000F\n"), std::string::npos) << r.out;
  ASSERT_TRUE(diagReadReport(path, &report, &why)) << why;
  EXPECT_EQ(report["transport"], "serial");
  EXPECT_EQ(report["baud"], 115200);
  EXPECT_EQ(report["wav"]["channels"], 1);
  expectOutcomes(report, {"begin", "stream", "end"}, {"fail", "skipped", "ok"});
  EXPECT_EQ(diagStep(report, "begin")["err"], 0x0F);
  EXPECT_EQ(report["bytes_written"], 0);
  EXPECT_EQ(report["status"], 1);
}

}  // namespace
