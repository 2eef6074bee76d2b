#include "ap_ledger.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "ap_def.h"
#include "ap_err.h"
#include "ap_event.h"
#include "ap_file.h"
#include "ap_ledger_port.h"
#include "ap_out.h"
#include "ap_report.h"
#include "ap_sha.h"
#include "bsp.h"

#define LEDGER_TAIL_PIECE   4096
#define LEDGER_LINE_MAX     (1024 * 1024)  // longer is no line of ours
#define LEDGER_LOCK_WAIT_MS 10000          // a run holds the lock for one line: longer is no run of ours
#define LEDGER_LOCK_LOOK_US 5000
#define LEDGER_FIRST_PREV   "0000000000000000000000000000000000000000000000000000000000000000"

using ledger_json_t = nlohmann::ordered_json;

typedef struct
{
  bool        is_on;
  std::string path;
} ledger_t;

static ledger_t ledger_node;

// Opens the ledger, or says why not on standard error.
static intptr_t ledgerOpenFile(const char *p_opt, const char *p_path, bool is_write)
{
  ap_path_kind_t kind;
  intptr_t       handle = apLedgerPortOpen(p_path, is_write, &kind);

  if (handle >= 0)
  {
    return handle;
  }
  if (kind == AP_PATH_ERROR)
  {
    fprintf(stderr, "%s %s: cannot be %s: %s\n", p_opt, p_path, is_write ? "opened for appending" : "read",
            strerror(errno));
  }
  else
  {
    fprintf(stderr, "%s %s: not taken: %s (only a new file or an existing regular file is %s)\n", p_opt, p_path,
            apFileKindText(kind), is_write ? "appended to" : "read");
  }
  return -1;
}

bool ledgerOpen(const char *p_path)
{
  intptr_t handle = ledgerOpenFile("--ledger", p_path, true);

  ledger_node.is_on = handle >= 0;
  ledger_node.path  = p_path;
  if (handle >= 0)
  {
    apLedgerPortClose(handle);
  }
  return ledger_node.is_on;
}

bool ledgerIsOn(void)
{
  return ledger_node.is_on;
}

static ledger_json_t ledgerGet(const ledger_json_t &obj, const char *p_key)
{
  return obj.is_object() && obj.contains(p_key) ? obj[p_key] : ledger_json_t(nullptr);
}

static ledger_json_t ledgerTextOrNull(const std::string &text)
{
  return text.empty() ? ledger_json_t(nullptr) : ledger_json_t(text);
}

// The run's result as its report tells it: ok with status 0, else the
// first step that failed or was interrupted, in the run's order.
static void ledgerResult(const ledger_json_t &report, int status, ledger_run_t *p_run)
{
  p_run->outcome = status == AP_EXIT_OK ? "ok" : (status >= AP_EXIT_SIGNAL_BASE ? "interrupted" : "fail");
  p_run->step    = "";
  p_run->err     = 0;
  p_run->ms      = ledgerGet(report, "duration_ms").is_number_unsigned() ? report["duration_ms"].get<uint32_t>() : 0;
  if (status == AP_EXIT_OK || !ledgerGet(report, "steps").is_array())
  {
    return;
  }
  for (const ledger_json_t &step : report["steps"])
  {
    std::string outcome = ledgerGet(step, "outcome").is_string() ? step["outcome"].get<std::string>() : "";

    if (outcome == "fail" || outcome == "interrupted")
    {
      p_run->outcome = outcome;
      p_run->step    = ledgerGet(step, "name").is_string() ? step["name"].get<std::string>() : "";
      p_run->err     = ledgerGet(step, "err").is_number_unsigned() ? (uint16_t)step["err"].get<uint32_t>() : 0;
      return;
    }
  }
}

// What the board's firmware area holds after the run, by what the run
// proved: the image's record once the board verified it, the record it
// had when nothing was erased; nothing known when erased and not verified.
static ledger_json_t ledgerAfter(const ledger_json_t &report, const ledger_json_t &before)
{
  std::string   area  = ledgerGet(report, "firmware_area").is_string() ? report["firmware_area"].get<std::string>() : "";
  ledger_json_t after = before;

  if (!before.is_object())
  {
    return nullptr;
  }
  after["mode"] = nullptr;  // it rebooted, or was left in the mode it was in: not read again
  if (area == "complete")
  {
    after["firm_name"]    = ledgerGet(ledgerGet(report, "image"), "name");
    after["firm_version"] = ledgerGet(ledgerGet(report, "image"), "version");
    after["by"]           = "verify";
  }
  else if (area == "incomplete")
  {
    after["firm_name"]    = nullptr;
    after["firm_version"] = nullptr;
    after["by"]           = "incomplete";
  }
  else
  {
    after["mode"] = before["mode"];
    after["by"]   = "untouched";
  }
  return after;
}

static ledger_json_t ledgerImage(const ledger_json_t &report)
{
  ledger_json_t image = ledgerGet(report, "image");

  if (!image.is_object())
  {
    return nullptr;
  }
  return {{"path", ledgerGet(image, "path")}, {"name", ledgerGet(image, "name")}, {"version", ledgerGet(image, "version")}, {"kind", ledgerGet(image, "kind")}, {"size", ledgerGet(image, "size")}, {"crc", ledgerGet(image, "crc")}, {"sha256", ledgerGet(image, "sha256")}};
}

static ledger_json_t ledgerUsb(const ledger_json_t &report, const ledger_run_t &run)
{
  if (!run.vid_pid.empty())
  {
    return {{"vid_pid", run.vid_pid}, {"serial", ledgerTextOrNull(run.serial)}, {"location", ledgerTextOrNull(run.location)}};
  }
  return ledgerGet(report, "usb");
}

std::string ledgerLine(const std::string &report_text, int status, const ledger_run_t &given, const std::string &prev)
{
  ledger_json_t report = report_text.empty() ? ledger_json_t(nullptr)
                                             : ledger_json_t::parse(report_text, nullptr, false);
  ledger_run_t  run    = given;
  ledger_json_t line;

  if (report.is_discarded())
  {
    report = nullptr;  // a child that crashed may have left anything
  }
  if (!run.has_outcome)
  {
    ledgerResult(report, status, &run);
  }
  ledger_json_t before = ledgerGet(report, "device");

  line["ledger_version"] = LEDGER_VERSION;
  line["prev"]           = prev;
  line["time"]           = reportUtcText(std::chrono::system_clock::now());
  line["station"]        = apLedgerPortHost();
  line["tool"]           = {{"name", AP_TOOL_NAME}, {"version", AP_TOOL_VERSION}};
  line["job"]            = ledgerGet(report, "job").is_string() ? report["job"] : ledger_json_t("download");
  line["options"]        = run.options;
  line["board"]          = ledgerTextOrNull(run.board);
  line["slot"]           = ledgerTextOrNull(run.slot);
  line["transport"]      = ledgerGet(report, "transport");
  line["port"]           = ledgerGet(report, "port");
  line["port_path"]      = ledgerGet(report, "port_path");
  line["peer"]           = ledgerGet(report, "peer");
  line["usb"]            = ledgerUsb(report, run);
  line["device_before"]  = before;
  line["device_after"]   = ledgerAfter(report, before);
  line["image"]          = ledgerImage(report);
  line["result"]         = run.outcome;
  line["step"]           = ledgerTextOrNull(run.step);
  line["err"]            = run.err;
  line["err_name"]       = apErrName(run.err) != nullptr ? ledger_json_t(apErrName(run.err)) : ledger_json_t(nullptr);
  line["ms"]             = run.ms;
  line["status"]         = status;
  line["report"]         = ledgerTextOrNull(run.report);
  // One line: the compact form holds no line break, and bytes that are not
  // UTF-8 (paths from the command line) are replaced.
  return line.dump(-1, ' ', false, ledger_json_t::error_handler_t::replace);
}

// The last line of the file (without its line end) and whether the file
// ends with one; an empty file has neither.
static bool ledgerLastLine(intptr_t handle, uint64_t size, std::string *p_line, bool *p_ends_whole)
{
  std::string tail;
  uint64_t    at = size;
  char        buf[LEDGER_TAIL_PIECE];

  *p_ends_whole = true;
  p_line->clear();
  while (at > 0 && tail.size() <= LEDGER_LINE_MAX)
  {
    size_t piece = at < sizeof(buf) ? (size_t)at : sizeof(buf);
    size_t got;

    at -= piece;
    if (!apLedgerPortReadAt(handle, at, buf, piece, &got) || got != piece)
    {
      return false;
    }
    tail.insert(0, buf, piece);
    size_t end   = tail.size() - (tail.back() == '\n' ? 1 : 0);
    size_t start = tail.rfind('\n', end == 0 ? 0 : end - 1);
    if (start != std::string::npos && start < end)
    {
      *p_line = tail.substr(start + 1, end - start - 1);
      break;
    }
    if (at == 0)
    {
      *p_line = tail.substr(0, end);
    }
  }
  *p_ends_whole = size == 0 || tail.back() == '\n';
  return true;
}

// Takes the ledger's lock, waiting LEDGER_LOCK_WAIT_MS at most: a process
// that holds it and never lets go must not hold a run, or its Ctrl-C, for
// ever. False, errno set, when it was not had.
static bool ledgerLock(intptr_t handle, bool is_exclusive)
{
  uint32_t start = millis();
  bool     is_busy;

  while (!apLedgerPortLock(handle, is_exclusive, &is_busy))
  {
    if (!is_busy)
    {
      return false;
    }
    if (millis() - start >= LEDGER_LOCK_WAIT_MS)
    {
      errno = EBUSY;
      return false;
    }
    bspPortIdle(LEDGER_LOCK_LOOK_US);
  }
  return true;
}

static bool ledgerFail(const char *p_what)
{
  fprintf(stderr, "--ledger %s: the run's line %s: %s\n", ledger_node.path.c_str(), p_what, strerror(errno));
  return false;
}

bool ledgerAppend(const std::string &report_text, int status, const ledger_run_t &run)
{
  intptr_t    handle;
  uint64_t    size;
  std::string last;
  bool        ends_whole;
  bool        ok = false;
  size_t      written;

  if (!ledger_node.is_on)
  {
    return true;
  }
  handle = ledgerOpenFile("--ledger", ledger_node.path.c_str(), true);
  if (handle < 0)
  {
    fprintf(stderr, "--ledger %s: the run's line was not written\n", ledger_node.path.c_str());
    return false;
  }
  if (!ledgerLock(handle, true))
  {
    ledgerFail("was not written: another run held the ledger's lock for 10 s, or it cannot be locked");
    apLedgerPortClose(handle);
    return false;
  }
  // Under the lock: no other run appends between the look at the last
  // line and this run's line.
  if (!apLedgerPortSize(handle, &size) || !ledgerLastLine(handle, size, &last, &ends_whole))
  {
    ledgerFail("was not written: the last line could not be read");
  }
  else
  {
    std::string prev = size == 0 ? LEDGER_FIRST_PREV : apSha256Hex(last.data(), last.size());
    // A line cut short before (a disk that filled, a truncation that then
    // failed) is ended first, so the cut line stays a line of its own that
    // the check finds, and this one is whole.
    std::string line = (ends_whole ? "" : "\n") + ledgerLine(report_text, status, run, prev) + "\n";

    if (prev.empty())
    {
      errno = EIO;
      ledgerFail("was not written: no SHA-256 of the line before");
    }
    else if (!apLedgerPortAppend(handle, line.data(), line.size(), &written))
    {
      int err = errno;
      if (written > 0 && !apLedgerPortTruncate(handle, size))
      {
        errno = err;
        ledgerFail("was not written whole, and the part written could not be cut away (the check will find it)");
      }
      else
      {
        errno = err;
        ledgerFail("was not written whole (the ledger is as it was)");
      }
    }
    else if (!apLedgerPortSync(handle))
    {
      ledgerFail("was written but not pushed to the disk");
    }
    else
    {
      ok = true;
    }
  }
  apLedgerPortUnlock(handle);
  apLedgerPortClose(handle);
  return ok;
}

// Why a line is no link of the chain after prev ("" when it is one).
static std::string ledgerBreak(const std::string &line, const std::string &prev_hash, size_t number)
{
  ledger_json_t obj = ledger_json_t::parse(line, nullptr, false);

  if (obj.is_discarded() || !obj.is_object())
  {
    return "it is not a JSON object";
  }
  if (!obj.contains("prev") || !obj["prev"].is_string())
  {
    return "it has no \"prev\"";
  }
  if (obj["prev"].get<std::string>() != prev_hash)
  {
    return number == 1 ? std::string("the first line's \"prev\" is not ") + LEDGER_FIRST_PREV +
                           ": lines before it were taken out"
                       : "its \"prev\" is not the SHA-256 of line " + std::to_string(number - 1) + ": line " +
                           std::to_string(number - 1) + " was changed, or lines between them taken out";
  }
  return "";
}

bool ledgerCheck(const char *p_path)
{
  intptr_t    handle = ledgerOpenFile("--ledger-check", p_path, false);
  uint64_t    size;
  uint64_t    at    = 0;
  size_t      count = 0;
  std::string prev  = LEDGER_FIRST_PREV;
  std::string line;
  std::string why;
  char        buf[65536];

  if (handle < 0)
  {
    return false;
  }
  // Shared: runs that append wait, so no line is read half written.
  if (!ledgerLock(handle, false) || !apLedgerPortSize(handle, &size))
  {
    fprintf(stderr, "--ledger-check %s: cannot be read: %s\n", p_path, strerror(errno));
    apLedgerPortClose(handle);
    return false;
  }
  while (at < size && why.empty())
  {
    size_t got;

    if (!apLedgerPortReadAt(handle, at, buf, sizeof(buf), &got) || got == 0)
    {
      why = std::string("the file cannot be read on: ") + strerror(errno);
      break;
    }
    at += got;
    for (size_t i = 0; i < got && why.empty(); i++)
    {
      if (buf[i] != '\n')
      {
        line += buf[i];
        if (line.size() > LEDGER_LINE_MAX)
        {
          count++;
          why = "it is longer than any ledger line";
        }
        continue;
      }
      count++;
      why  = ledgerBreak(line, prev, count);
      prev = apSha256Hex(line.data(), line.size());
      line.clear();
    }
  }
  apLedgerPortUnlock(handle);
  apLedgerPortClose(handle);
  if (why.empty() && !line.empty())
  {
    count++;
    why = "it is cut short (no line end): a line that was not written whole";
  }
  // clang-format off
  apEventRecord({{"ledger", p_path}, {"lines", count}, {"intact", why.empty()},
                 {"last_sha256", why.empty() && count > 0 ? ap_event_json_t(prev) : ap_event_json_t(nullptr)},
                 {"broken_line", why.empty() ? ap_event_json_t(nullptr) : ap_event_json_t(count)},
                 {"why", why.empty() ? ap_event_json_t(nullptr) : ap_event_json_t(why)}});
  // clang-format on
  if (!why.empty())
  {
    apOutPrintf("%s: %s line%s read; line %s breaks the chain: %s\n", p_path, std::to_string(count).c_str(),
                count == 1 ? "" : "s", std::to_string(count).c_str(), why.c_str());
    return false;
  }
  apOutPrintf("%s: %s line%s, intact; the last line's SHA-256 is %s\n", p_path, std::to_string(count).c_str(),
              count == 1 ? "" : "s", count == 0 ? "-" : prev.c_str());
  return true;
}
