#include "ap_report.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "ap_def.h"
#include "ap_err.h"
#include "ap_event.h"
#include "ap_file.h"
#include "ap_save.h"
#include "bsp.h"

#define REPORT_VERSION 1

using report_json_t = nlohmann::ordered_json;

// Where a step stands in the events: a begin is sent once per run of it,
// and an end whose begin was never told brings it first.
typedef enum
{
  REPORT_EVENT_NONE,
  REPORT_EVENT_BEGUN,
  REPORT_EVENT_ENDED,
} report_event_t;

#define REPORT_STEPS_MAX 32

typedef struct
{
  bool           is_on;     // the record is kept: for a file, for --json's result, or both
  bool           has_file;  // --report FILE
  std::string    path;
  std::string    started;
  report_job_t   job;
  report_json_t  obj;  // keys in the order the file shows them
  report_event_t events[REPORT_STEPS_MAX];
} report_t;

// Static storage starts zeroed, so is_on is false until reportOpen succeeds.
static report_t report_node;

// clang-format off
static const char *const report_down_steps[REPORT_DOWN_STEPS] = {
  "reset", "read_info", "read_tag", "read", "begin", "read_version", "range_check", "erase", "write",
  "tag_write", "read_back", "verify", "end", "update", "jump", "after_reset", "boot_check", "reboot_wait",
};

// A name's position is its step number and also selects its bit in the step mask, so the tables
// must stay in the order of the step enums.
static const char *const report_audio_steps[REPORT_AUDIO_STEPS] = {
  "begin", "stream", "end",
};

static const char *const report_look_steps[REPORT_LOOK_STEPS] = {
  "reset", "read_info", "read_version", "firm_version", "read_tag", "read", "check", "save", "jump", "boot_check",
};
// clang-format on

static const char *const report_outcomes[] = {"ok", "fail", "skipped", "interrupted"};

// The step names of a job and their count.
static const char *const *reportSteps(report_job_t job, uint32_t *p_count)
{
  switch (job)
  {
    case REPORT_JOB_AUDIO:
      *p_count = REPORT_AUDIO_STEPS;
      return report_audio_steps;
    case REPORT_JOB_DOWNLOAD:
    case REPORT_JOB_JUMP:
    case REPORT_JOB_ERASE:
      *p_count = REPORT_DOWN_STEPS;
      return report_down_steps;
    default:
      *p_count = REPORT_LOOK_STEPS;
      return report_look_steps;
  }
}

const char *reportStepName(report_job_t job, uint32_t step)
{
  uint32_t           count;
  const char *const *p_names = reportSteps(job, &count);

  // An out-of-range step yields an empty name, which matches no row in reportStep, so nothing is
  // recorded for it.
  return step < count ? p_names[step] : "";
}

static bool reportHasImage(void)
{
  return report_node.job == REPORT_JOB_DOWNLOAD || report_node.job == REPORT_JOB_COMPARE;
}

std::string reportUtcText(std::chrono::system_clock::time_point at)
{
  using namespace std::chrono;
  time_t     secs = system_clock::to_time_t(time_point_cast<seconds>(at));
  long       ms   = (long)(duration_cast<milliseconds>(at.time_since_epoch()).count() % 1000);
  struct tm *p_tm = gmtime(&secs);  // main thread only
  char       text[64];

  if (p_tm == nullptr)
  {
    return "";
  }
  snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", p_tm->tm_year + 1900, p_tm->tm_mon + 1,
           p_tm->tm_mday, p_tm->tm_hour, p_tm->tm_min, p_tm->tm_sec, ms < 0 ? ms + 1000 : ms);
  return text;
}

// The wall-clock time the process started, UTC, to the millisecond.
static std::string reportStarted(void)
{
  return reportUtcText(std::chrono::system_clock::now() - std::chrono::nanoseconds(bspRunNanos()));
}

// A text or null: nullptr stands for "not learned".
static report_json_t reportText(const char *p_text)
{
  return p_text != nullptr ? report_json_t(p_text) : report_json_t(nullptr);
}

// Starts the record, once, whoever asks for it first.
static void reportStart(void)
{
  if (report_node.is_on)
  {
    return;
  }
  report_node.is_on = true;
  report_node.obj   = {
      {"report_version", REPORT_VERSION},
      {"tool", {{"name", AP_TOOL_NAME}, {"version", AP_TOOL_VERSION}}},
      {"job", nullptr},
      {"transport", nullptr},
      {"port", nullptr},
      {"baud", nullptr},
      {"peer", nullptr},
      {"port_path", nullptr},
      {"usb", nullptr},
  };
  report_node.started = reportStarted();
}

bool reportOpen(const char *p_path)
{
  report_node.has_file = false;
  if (!apSaveCheck("--report", p_path))
  {
    return false;
  }
  report_node.path     = p_path;
  report_node.has_file = true;
  reportStart();
  return true;
}

void reportKeep(void)
{
  reportStart();
}

bool reportIsOn(void)
{
  return report_node.is_on;
}

// The key of --confirm-boot's check, of a job whose steps hold it; the
// control options' own keys come with reportSetControl, given any of them.
static void reportSetJobControl(report_job_t job, uint32_t step_mask)
{
  report_json_t &obj       = report_node.obj;
  uint32_t       boot_step = job == REPORT_JOB_COMPARE ? (uint32_t)REPORT_LOOK_BOOT_CHECK : (uint32_t)REPORT_DOWN_BOOT_CHECK;
  bool           is_boot   = job != REPORT_JOB_AUDIO && job != REPORT_JOB_INFO && job != REPORT_JOB_READ &&
                 (step_mask & REPORT_STEP_BIT(boot_step)) != 0;

  if (job == REPORT_JOB_AUDIO)
  {
    return;
  }
  if (is_boot)
  {
    obj["boot_check"] = {{"ok", false}, {"mode", nullptr}, {"version", nullptr}, {"peer", nullptr}, {"ms", 0}};
  }
}

static const char *const report_job_names[] = {"download", "audio", "info", "read", "compare", "jump", "erase"};

void reportSetJob(report_job_t job, uint32_t step_mask)
{
  report_json_t     &obj   = report_node.obj;
  report_json_t      steps = report_json_t::array();
  uint32_t           count;
  const char *const *p_names = reportSteps(job, &count);
  bool               is_down = job == REPORT_JOB_DOWNLOAD;

  if (!report_node.is_on)
  {
    return;
  }
  report_node.job = job;
  obj["job"]      = report_job_names[job];
  memset(report_node.events, 0, sizeof(report_node.events));
  if (job == REPORT_JOB_AUDIO)
  {
    obj["wav"] = {{"path", nullptr}, {"size", nullptr}, {"channels", nullptr}, {"rate", nullptr}, {"bits", nullptr}};
  }
  else if (reportHasImage())
  {
    // clang-format off
    obj["image"] = {{"path", nullptr}, {"size", nullptr}, {"kind", nullptr}, {"range", nullptr},
                    {"forced", false}, {"refused", nullptr}, {"crc", nullptr}, {"sha256", nullptr},
                    {"version", nullptr}, {"name", nullptr}, {"addr", nullptr}};
    // clang-format on
  }
  // clang-format off
  obj["device"] = {{"mode", nullptr}, {"boot_name", nullptr}, {"boot_version", nullptr},
                   {"firm_name", nullptr}, {"firm_version", nullptr}};
  // clang-format on
  if (((is_down || job == REPORT_JOB_ERASE) && (step_mask & REPORT_STEP_BIT(REPORT_DOWN_READ_TAG)) != 0) ||
      job == REPORT_JOB_READ || job == REPORT_JOB_COMPARE)
  {
    obj["tag"] = nullptr;
  }
  for (uint32_t i = 0; i < count; i++)
  {
    if ((step_mask & REPORT_STEP_BIT(i)) != 0)
    {
      steps.push_back({{"name", p_names[i]}, {"outcome", "skipped"}, {"err", 0}, {"err_name", nullptr}, {"ms", 0}});
    }
  }
  obj["steps"] = steps;
  if (is_down || job == REPORT_JOB_AUDIO)
  {
    obj["bytes_written"] = 0;
    obj["write_ms"]      = 0;
    obj["bytes_per_s"]   = 0;
  }
  if (is_down || job == REPORT_JOB_ERASE)
  {
    obj["block_size"]    = nullptr;
    obj["firmware_area"] = "untouched";
  }
  if (job == REPORT_JOB_ERASE)
  {
    obj["erased"] = nullptr;
  }
  reportSetJobControl(job, step_mask);
  if (job == REPORT_JOB_DOWNLOAD && (step_mask & REPORT_STEP_BIT(REPORT_DOWN_READ_BACK)) != 0)
  {
    // clang-format off
    obj["read_back"] = {{"bytes", 0}, {"ms", 0}, {"identical", nullptr}, {"first_diff", nullptr},
                        {"diff_count", nullptr}};
    // clang-format on
  }
  if (job == REPORT_JOB_DOWNLOAD && (step_mask & REPORT_STEP_BIT(REPORT_DOWN_READ_TAG)) != 0)
  {
    obj["same_image"] = false;
  }
  if (job == REPORT_JOB_READ)
  {
    // clang-format off
    obj["file"] = {{"path", nullptr}, {"start", nullptr}, {"size", nullptr}, {"crc", nullptr}, {"raw", false},
                   {"saved", false}};
    // clang-format on
  }
  if (job == REPORT_JOB_COMPARE)
  {
    // clang-format off
    obj["compare"] = {{"identical", false}, {"first_diff", nullptr}, {"diff_count", nullptr},
                      {"tag_match", false}};
    // clang-format on
  }
  if (job == REPORT_JOB_READ || job == REPORT_JOB_COMPARE)
  {
    obj["bytes_read"]  = 0;
    obj["read_ms"]     = 0;
    obj["bytes_per_s"] = 0;
  }
}

// "dtr", "!rts", "dtr-rts", or null for no line.
static report_json_t reportLine(const ap_reset_t &reset)
{
  static const char *const names[] = {nullptr, "dtr", "rts", "dtr-rts"};

  if (reset.line == AP_LINE_NONE)
  {
    return nullptr;
  }
  return std::string(reset.is_inverted ? "!" : "") + names[reset.line];
}

void reportSetControl(const struct ap_control_s *p_control)
{
  const ap_control_t &c    = *p_control;
  bool                line = c.reset.line != AP_LINE_NONE || c.after_reset.line != AP_LINE_NONE;

  // A run without them keeps the record it always had.
  if (!report_node.is_on || (!line && c.confirm_boot_s == 0 && !c.is_jump && !c.is_erase && !c.is_dry_run))
  {
    return;
  }
  // clang-format off
  report_node.obj["control"] = {
    {"confirm_boot_s", c.confirm_boot_s != 0 ? report_json_t(c.confirm_boot_s) : report_json_t(nullptr)},
    {"jump", c.is_jump}, {"erase", c.is_erase},
    {"erase_len", c.erase_len != 0 ? report_json_t(c.erase_len) : report_json_t(nullptr)},
    {"dry_run", c.is_dry_run}, {"reset", reportLine(c.reset)}, {"after_reset", reportLine(c.after_reset)},
    {"reset_ms", line ? report_json_t(c.reset_ms != 0 ? c.reset_ms : RESET_MS_DEFAULT) : report_json_t(nullptr)}};
  // clang-format on
  if (c.is_dry_run && !report_node.obj.contains("dry_run"))
  {
    report_node.obj["dry_run"] = {{"erase", nullptr}, {"write", nullptr}, {"start", false}};
  }
}

void reportSetBootCheck(bool is_ok, const char *p_mode, const char *p_version, const char *p_peer, uint32_t ms)
{
  if (report_node.is_on && report_node.obj.contains("boot_check"))
  {
    report_node.obj["boot_check"] = {{"ok", is_ok},
                                     {"mode", reportText(p_mode)},
                                     {"version", reportText(p_version)},
                                     {"peer", reportText(p_peer)},
                                     {"ms", ms}};
  }
}

// {"addr", "length"} of a range, or null for none.
static report_json_t reportRange(uint32_t addr, uint32_t length)
{
  return length != 0 ? report_json_t({{"addr", addr}, {"length", length}}) : report_json_t(nullptr);
}

void reportSetDryRun(uint32_t erase_addr, uint32_t erase_len, uint32_t write_addr, uint32_t write_len, bool is_start)
{
  if (report_node.is_on && report_node.obj.contains("dry_run"))
  {
    report_node.obj["dry_run"] = {{"erase", reportRange(erase_addr, erase_len)},
                                  {"write", reportRange(write_addr, write_len)},
                                  {"start", is_start}};
  }
}

void reportSetErased(uint32_t addr, uint32_t length)
{
  if (report_node.is_on && report_node.obj.contains("erased"))
  {
    report_node.obj["erased"] = reportRange(addr, length);
  }
}

void reportSetLink(bool is_udp, const char *p_port, uint32_t baud)
{
  if (!report_node.is_on)
  {
    return;
  }
  report_node.obj["transport"] = is_udp ? "udp" : "serial";
  report_node.obj["port"]      = reportText(p_port);
  // A baud rate has no meaning over UDP, so the value passed in is dropped and null is stored.
  report_node.obj["baud"]      = is_udp ? report_json_t(nullptr) : report_json_t(baud);
}

void reportSetPeer(const char *p_peer)
{
  if (report_node.is_on)
  {
    report_node.obj["peer"] = reportText(p_peer);
  }
}

void reportSetFile(const char *p_path, int32_t size)
{
  if (!report_node.is_on)
  {
    return;
  }
  // Indexing a JSON object with a missing key creates it, so without this test an info or read job
  // would gain an image entry.
  if (report_node.job != REPORT_JOB_AUDIO && !reportHasImage())
  {
    return;
  }
  report_json_t &file = report_node.obj[report_node.job == REPORT_JOB_AUDIO ? "wav" : "image"];
  file["path"]        = reportText(p_path);
  // A negative size stands for unknown and becomes null; 0 is kept as a real size.
  file["size"]        = size >= 0 ? report_json_t(size) : report_json_t(nullptr);
}

void reportSetImageInfo(uint16_t crc, const char *p_version, const char *p_name, uint32_t addr)
{
  if (!report_node.is_on || !reportHasImage())
  {
    return;
  }
  report_json_t &image = report_node.obj["image"];
  image["crc"]         = crc;
  image["version"]     = reportText(p_version);
  image["name"]        = reportText(p_name);
  image["addr"]        = addr;
}

void reportSetSerialPort(const char *p_path, const char *p_vid_pid, const char *p_serial, const char *p_location)
{
  if (!report_node.is_on)
  {
    return;
  }
  report_node.obj["port_path"] = reportText(p_path);
  if (p_vid_pid != nullptr)
  {
    report_node.obj["usb"] = {
      {"vid_pid", p_vid_pid}, {"serial", reportText(p_serial)}, {"location", reportText(p_location)}};
  }
}

// The image's keys but for a download or a compare: no-ops otherwise.
static report_json_t *reportImage(void)
{
  // A null result covers both recording being off and a job without an image, so the callers need
  // a single test.
  return report_node.is_on && reportHasImage() ? &report_node.obj["image"] : nullptr;
}

void reportSetImageKind(const char *p_kind, const char *p_refused)
{
  report_json_t *p_image = reportImage();

  if (p_image != nullptr)
  {
    (*p_image)["kind"]    = reportText(p_kind);
    (*p_image)["refused"] = reportText(p_refused);
  }
}

void reportSetImageRange(uint32_t first, uint32_t last)
{
  report_json_t *p_image = reportImage();

  if (p_image != nullptr)
  {
    (*p_image)["range"] = {{"first", first}, {"last", last}};
  }
}

void reportSetImageSha256(const std::string &hex)
{
  report_json_t *p_image = reportImage();

  if (p_image != nullptr)
  {
    (*p_image)["sha256"] = hex.empty() ? report_json_t(nullptr) : report_json_t(hex);
  }
}

void reportSetImageForced(void)
{
  report_json_t *p_image = reportImage();

  if (p_image != nullptr)
  {
    (*p_image)["forced"] = true;
  }
}

void reportSetArea(report_area_t area)
{
  static const char *const names[] = {"untouched", "incomplete", "complete"};

  if (report_node.is_on && report_node.obj.contains("firmware_area"))
  {
    report_node.obj["firmware_area"] = names[area];
  }
}

void reportSetWavFormat(int32_t channels, int32_t rate, int32_t bits)
{
  if (!report_node.is_on || report_node.job != REPORT_JOB_AUDIO)
  {
    return;
  }
  report_json_t &wav = report_node.obj["wav"];
  wav["channels"]    = channels;
  wav["rate"]        = rate;
  wav["bits"]        = bits;
}

void reportSetDeviceMode(const char *p_mode)
{
  if (report_node.is_on)
  {
    // reportSetJob assigns the device object afresh, so a mode set before it would be lost.
    report_node.obj["device"]["mode"] = reportText(p_mode);
  }
}

void reportSetDeviceVersion(const char *p_boot_name, const char *p_boot_version,
                            const char *p_firm_name, const char *p_firm_version)
{
  if (!report_node.is_on)
  {
    return;
  }
  report_json_t &device  = report_node.obj["device"];
  device["boot_name"]    = reportText(p_boot_name);
  device["boot_version"] = reportText(p_boot_version);
  device["firm_name"]    = reportText(p_firm_name);
  device["firm_version"] = reportText(p_firm_version);
}

// Whether the step is a row of the report: the job's steps for its options.
static bool reportHasStep(uint32_t step)
{
  const char *p_name = reportStepName(report_node.job, step);

  if (!report_node.is_on || !report_node.obj.contains("steps") || step >= REPORT_STEPS_MAX)
  {
    return false;
  }
  for (const report_json_t &row : report_node.obj["steps"])
  {
    if (row["name"] == p_name)
    {
      return true;
    }
  }
  return false;
}

void reportStepBegin(uint32_t step)
{
  if (!reportHasStep(step) || report_node.events[step] == REPORT_EVENT_BEGUN)
  {
    return;
  }
  report_node.events[step] = REPORT_EVENT_BEGUN;
  apEventBegin(reportStepName(report_node.job, step));
}

void reportStep(uint32_t step, report_outcome_t outcome, uint16_t err_code, uint32_t ms)
{
  const char *p_name = reportStepName(report_node.job, step);

  if (!reportHasStep(step))
  {
    return;
  }
  for (report_json_t &row : report_node.obj["steps"])
  {
    if (row["name"] == p_name)
    {
      row["outcome"]  = report_outcomes[outcome];
      row["err"]      = err_code;
      row["err_name"] = reportText(apErrName(err_code));
      row["ms"]       = ms;
    }
  }
  // A job that did not tell the step's start still gets its begin, late;
  // a step's end told again (a check after it changed its outcome) gets none.
  if (report_node.events[step] == REPORT_EVENT_NONE)
  {
    apEventBegin(p_name);
  }
  report_node.events[step] = REPORT_EVENT_ENDED;
  apEventEnd(p_name, report_outcomes[outcome], err_code, ms);
}

static uint64_t reportRate(uint64_t bytes, uint64_t us)
{
  // Taken from microseconds because a short transfer may round to 0 ms: 2048 bytes in 500 us still
  // gives 4096000 bytes/s. A time of zero gives 0 instead of a division by zero.
  return us > 0 ? (uint64_t)((double)bytes * 1e6 / (double)us) : 0;
}

void reportSetWrite(uint64_t bytes, uint32_t ms, uint64_t us)
{
  if (!report_node.is_on)
  {
    return;
  }
  report_node.obj["bytes_written"] = bytes;
  report_node.obj["write_ms"]      = ms;
  report_node.obj["bytes_per_s"]   = reportRate(bytes, us);
}

void reportSetBlockSize(uint32_t bytes)
{
  if (report_node.is_on && report_node.obj.contains("block_size"))
  {
    report_node.obj["block_size"] = bytes;
  }
}

void reportSetTag(bool valid, uint32_t addr, uint32_t size, uint32_t crc)
{
  if (report_node.is_on && report_node.obj.contains("tag"))
  {
    // The fields are stored even when valid is false, so the report shows what was read.
    report_node.obj["tag"] = {{"valid", valid}, {"addr", addr}, {"size", size}, {"crc", crc}};
  }
}

void reportSetRead(uint64_t bytes, uint32_t ms, uint64_t us)
{
  report_json_t &obj = report_node.obj;

  if (!report_node.is_on)
  {
    return;
  }
  if (report_node.job != REPORT_JOB_INFO && report_node.job != REPORT_JOB_READ && report_node.job != REPORT_JOB_COMPARE)
  {
    if (obj.contains("read_back"))
    {
      obj["read_back"]["bytes"] = bytes;
      obj["read_back"]["ms"]    = ms;
    }
    return;
  }
  obj["bytes_read"]  = bytes;
  obj["read_ms"]     = ms;
  obj["bytes_per_s"] = reportRate(bytes, us);
}

void reportSetSave(const char *p_path, uint32_t start, uint32_t size, uint16_t crc, bool is_raw, bool is_saved)
{
  if (report_node.is_on && report_node.obj.contains("file"))
  {
    // clang-format off
    report_node.obj["file"] = {{"path", reportText(p_path)}, {"start", start}, {"size", size}, {"crc", crc},
                               {"raw", is_raw}, {"saved", is_saved}};
    // clang-format on
  }
}

// Serves both a compare job and a download's read-back. Only the compare object has tag_match, so
// that argument is dropped for a read-back. A first_diff of -1, as apReadDiff returns for equal
// buffers, becomes null, and a diff_count of 0 then tells equal data from data that was not
// compared.
void reportSetCompare(bool identical, int64_t first_diff, uint64_t diff_count, bool tag_match)
{
  report_json_t *p_obj = nullptr;

  if (report_node.is_on && report_node.obj.contains("compare"))
  {
    p_obj                 = &report_node.obj["compare"];
    (*p_obj)["tag_match"] = tag_match;
  }
  else if (report_node.is_on && report_node.obj.contains("read_back"))
  {
    p_obj = &report_node.obj["read_back"];
  }
  if (p_obj != nullptr)
  {
    (*p_obj)["identical"]  = identical;
    (*p_obj)["first_diff"] = first_diff >= 0 ? report_json_t(first_diff) : report_json_t(nullptr);
    (*p_obj)["diff_count"] = diff_count;
  }
}

void reportSetSameImage(bool is_same)
{
  if (report_node.is_on && report_node.obj.contains("same_image"))
  {
    report_node.obj["same_image"] = is_same;
  }
}

// Writes the report whole; false, with one line on standard error, when it
// could not be kept.
static bool reportSave(const std::string &text)
{
  const char *p_path = report_node.path.c_str();

  // Looked at again: what was a file at the start may have been replaced
  // by something the rename must not take the place of.
  if (!apFileCheckTarget("--report", p_path))
  {
    return false;
  }
  if (apSaveFile(p_path, text.data(), text.size()))
  {
    return true;
  }
  // errno is read straight after the failed save, before another library call can change it.
  fprintf(stderr, "--report %s: not written: %s\n", p_path, strerror(errno));
  return false;
}

std::string reportText(int status)
{
  report_json_t &obj = report_node.obj;

  if (!report_node.is_on)
  {
    return "";
  }
  obj["status"]      = status;
  obj["started"]     = report_node.started;
  obj["duration_ms"] = bspRunNanos() / 1000000U;

  // Paths come from the command line and may not be UTF-8: such bytes are
  // replaced so the file stays valid UTF-8.
  return obj.dump(2, ' ', false, report_json_t::error_handler_t::replace) + "\n";
}

bool reportWrite(int status)
{
  if (!report_node.is_on)
  {
    return true;
  }
  std::string text = reportText(status);

  report_node.is_on = false;
  apEventRecord(report_node.obj);
  return !report_node.has_file || reportSave(text);
}
