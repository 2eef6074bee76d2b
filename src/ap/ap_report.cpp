#include "ap_report.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "ap.h"
#include "ap_def.h"
#include "ap_err.h"
#include "ap_file_port.h"
#include "ap_report_port.h"
#include "bsp.h"

#define REPORT_VERSION 1

using report_json_t = nlohmann::ordered_json;

typedef struct
{
  bool          is_on;
  std::string   path;
  std::string   tmp_path;
  std::string   started;
  report_job_t  job;
  report_json_t obj;   // keys in the order the file shows them
} report_t;

static report_t report_node;

static const char *const report_down_steps[REPORT_DOWN_STEPS] = {
  "read_info", "begin", "read_version", "erase", "write", "tag_write", "verify", "end", "update", "reboot_wait",
};

static const char *const report_audio_steps[REPORT_AUDIO_STEPS] = {
  "begin", "stream", "end",
};

static const char *const report_outcomes[] = {"ok", "fail", "skipped", "interrupted"};

const char *reportStepName(report_job_t job, uint32_t step)
{
  if (job == REPORT_JOB_AUDIO)
  {
    return step < REPORT_AUDIO_STEPS ? report_audio_steps[step] : "";
  }
  return step < REPORT_DOWN_STEPS ? report_down_steps[step] : "";
}

// The wall-clock time the process started, UTC, to the millisecond.
static std::string reportStarted(void)
{
  using namespace std::chrono;
  system_clock::time_point start = system_clock::now() - nanoseconds(bspRunNanos());
  time_t     secs = system_clock::to_time_t(time_point_cast<seconds>(start));
  long       ms   = (long)(duration_cast<milliseconds>(start.time_since_epoch()).count() % 1000);
  struct tm *p_tm = gmtime(&secs);   // main thread only
  char       text[64];

  if (p_tm == nullptr)
  {
    return "";
  }
  snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", p_tm->tm_year + 1900, p_tm->tm_mon + 1,
           p_tm->tm_mday, p_tm->tm_hour, p_tm->tm_min, p_tm->tm_sec, ms < 0 ? ms + 1000 : ms);
  return text;
}

// A text or null: nullptr stands for "not learned".
static report_json_t reportText(const char *p_text)
{
  return p_text != nullptr ? report_json_t(p_text) : report_json_t(nullptr);
}

// The temporary file beside the report, created anew or emptied; never
// anything but a regular file.
static FILE *reportCreateTmp(void)
{
  ap_path_kind_t kind;
  FILE *fp = apFilePortCreate(report_node.tmp_path.c_str(), &kind);

  if (fp == nullptr && kind != AP_PATH_ERROR)
  {
    errno = EEXIST;   // something that is no file holds the temporary name
  }
  return fp;
}

bool reportOpen(const char *p_path)
{
  FILE *fp;

  report_node.is_on = false;
  if (p_path[0] == 0)
  {
    fprintf(stderr, "--report %s: cannot be created: no file name\n", p_path);
    return false;
  }
  // The report is renamed into place: a device, FIFO, socket or link there
  // would be replaced by it, not written to.
  if (!apFileCheckTarget("--report", p_path))
  {
    return false;
  }
  report_node.path     = p_path;
  report_node.tmp_path = report_node.path + ".tmp-" + std::to_string(apReportPortPid());

  // The report is written at the very end; a folder that does not take it
  // must stop the run before anything reaches the device.
  fp = reportCreateTmp();
  if (fp == nullptr)
  {
    fprintf(stderr, "--report %s: cannot be created: %s\n", p_path, strerror(errno));
    return false;
  }
  fclose(fp);
  remove(report_node.tmp_path.c_str());

  report_node.is_on = true;
  report_node.obj   = {
    {"report_version", REPORT_VERSION},
    {"tool", {{"name", AP_TOOL_NAME}, {"version", AP_TOOL_VERSION}}},
    {"job", nullptr},
    {"transport", nullptr},
    {"port", nullptr},
    {"baud", nullptr},
    {"peer", nullptr},
  };
  report_node.started = reportStarted();
  return true;
}

bool reportIsOn(void)
{
  return report_node.is_on;
}

void reportSetJob(report_job_t job)
{
  report_json_t &obj = report_node.obj;
  report_json_t  steps = report_json_t::array();
  const char *const *p_names = job == REPORT_JOB_AUDIO ? report_audio_steps : report_down_steps;
  uint32_t count = job == REPORT_JOB_AUDIO ? (uint32_t)REPORT_AUDIO_STEPS : (uint32_t)REPORT_DOWN_STEPS;

  if (!report_node.is_on)
  {
    return;
  }
  report_node.job = job;
  obj["job"]      = job == REPORT_JOB_AUDIO ? "audio" : "download";
  if (job == REPORT_JOB_AUDIO)
  {
    obj["wav"] = {{"path", nullptr}, {"size", nullptr}, {"channels", nullptr}, {"rate", nullptr}, {"bits", nullptr}};
  }
  else
  {
    obj["image"] = {{"path", nullptr}, {"size", nullptr}, {"kind", nullptr}, {"range", nullptr},
                    {"forced", false}, {"refused", nullptr}, {"crc", nullptr},
                    {"version", nullptr}, {"name", nullptr}, {"addr", nullptr}};
  }
  obj["device"] = {{"mode", nullptr}, {"boot_name", nullptr}, {"boot_version", nullptr},
                   {"firm_name", nullptr}, {"firm_version", nullptr}};
  for (uint32_t i = 0; i < count; i++)
  {
    steps.push_back({{"name", p_names[i]}, {"outcome", "skipped"}, {"err", 0}, {"err_name", nullptr}, {"ms", 0}});
  }
  obj["steps"]         = steps;
  obj["bytes_written"] = 0;
  obj["write_ms"]      = 0;
  obj["bytes_per_s"]   = 0;
  if (job == REPORT_JOB_DOWNLOAD)
  {
    obj["firmware_area"] = "untouched";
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
  report_json_t &file = report_node.obj[report_node.job == REPORT_JOB_AUDIO ? "wav" : "image"];
  file["path"] = reportText(p_path);
  file["size"] = size >= 0 ? report_json_t(size) : report_json_t(nullptr);
}

void reportSetImageInfo(uint16_t crc, const char *p_version, const char *p_name, uint32_t addr)
{
  if (!report_node.is_on || report_node.job != REPORT_JOB_DOWNLOAD)
  {
    return;
  }
  report_json_t &image = report_node.obj["image"];
  image["crc"]     = crc;
  image["version"] = reportText(p_version);
  image["name"]    = reportText(p_name);
  image["addr"]    = addr;
}

// The image's keys but for a download: no-ops otherwise.
static report_json_t *reportImage(void)
{
  return report_node.is_on && report_node.job == REPORT_JOB_DOWNLOAD ? &report_node.obj["image"] : nullptr;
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

  if (reportImage() != nullptr)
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
  wav["channels"] = channels;
  wav["rate"]     = rate;
  wav["bits"]     = bits;
}

void reportSetDeviceMode(const char *p_mode)
{
  if (report_node.is_on)
  {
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
  report_json_t &device = report_node.obj["device"];
  device["boot_name"]    = reportText(p_boot_name);
  device["boot_version"] = reportText(p_boot_version);
  device["firm_name"]    = reportText(p_firm_name);
  device["firm_version"] = reportText(p_firm_version);
}

void reportStep(uint32_t step, report_outcome_t outcome, uint16_t err_code, uint32_t ms)
{
  if (!report_node.is_on || !report_node.obj.contains("steps") || step >= report_node.obj["steps"].size())
  {
    return;
  }
  report_json_t &row = report_node.obj["steps"][step];
  row["outcome"]  = report_outcomes[outcome];
  row["err"]      = err_code;
  row["err_name"] = reportText(apErrName(err_code));
  row["ms"]       = ms;
}

void reportSetWrite(uint64_t bytes, uint32_t ms, uint64_t us)
{
  if (!report_node.is_on)
  {
    return;
  }
  report_node.obj["bytes_written"] = bytes;
  report_node.obj["write_ms"]      = ms;
  report_node.obj["bytes_per_s"]   = us > 0 ? (uint64_t)((double)bytes * 1e6 / (double)us) : 0;
}

// Writes the temporary file and renames it into place; false, with one
// line on standard error, when the report could not be kept.
static bool reportSave(const std::string &text)
{
  const char *p_path = report_node.path.c_str();
  const char *p_tmp  = report_node.tmp_path.c_str();
  FILE       *fp;
  bool        ok;

  // Looked at again: what was a file at the start may have been replaced
  // by something the rename must not take the place of.
  if (!apFileCheckTarget("--report", p_path))
  {
    return false;
  }
  fp = reportCreateTmp();
  ok = fp != nullptr;
  if (ok)
  {
    ok = fwrite(text.data(), 1, text.size(), fp) == text.size();
    ok = apReportPortSync(fp) && ok;
    ok = fclose(fp) == 0 && ok;
  }
  if (ok && apReportPortReplace(p_tmp, p_path))
  {
    return true;
  }
  int err = errno;
  remove(p_tmp);
  fprintf(stderr, "--report %s: not written: %s\n", p_path, strerror(err));
  return false;
}

bool reportWrite(int status)
{
  report_json_t &obj = report_node.obj;

  if (!report_node.is_on)
  {
    return true;
  }
  report_node.is_on = false;

  obj["status"]      = status;
  obj["started"]     = report_node.started;
  obj["duration_ms"] = bspRunNanos() / 1000000U;

  // Paths come from the command line and may not be UTF-8: such bytes are
  // replaced so the file stays valid UTF-8.
  std::string text = obj.dump(2, ' ', false, report_json_t::error_handler_t::replace) + "\n";
  return reportSave(text);
}
