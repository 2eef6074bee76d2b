#include "ap_event.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <mutex>

#include "ap_err.h"
#include "ap_out_port.h"
#include "bsp.h"

#define AP_EVENT_PROGRESS_NS (1000000000ULL / AP_EVENT_PROGRESS_HZ)

typedef struct
{
  bool            is_on;
  int             fd;
  bool            is_whole;  // every event so far was written whole
  int             err;       // errno of the first that was not
  bool            has_progress;
  uint64_t        progress_ns;  // when the last progress event went out
  ap_event_json_t record;
  std::mutex      lock;  // a warning may come from another thread
} ap_event_t;

static ap_event_t ap_event = {false, -1, true, 0, false, 0, nullptr, {}};

bool apEventOpen(void)
{
  int fd = apOutPortTake();

  if (fd < 0)
  {
    fprintf(stderr, "--json: standard output cannot be taken for the events: %s\n", strerror(errno));
    return false;
  }
  ap_event.fd    = fd;
  ap_event.is_on = true;
  return true;
}

bool apEventIsOn(void)
{
  return ap_event.is_on;
}

// An event's first keys, in the order every event has them; "t" holds the
// microseconds since the tool started until the line is made.
static ap_event_json_t apEventHead(const char *p_event)
{
  return {{"schema", AP_EVENT_SCHEMA}, {"event", p_event}, {"t", bspRunNanos() / 1000U}};
}

// Writes a line in one piece.
static void apEventWriteLine(const std::string &line)
{
  std::lock_guard<std::mutex> guard(ap_event.lock);
  if (!apOutPortWrite(ap_event.fd, line.data(), line.size()) && ap_event.is_whole)
  {
    ap_event.is_whole = false;
    ap_event.err      = errno;
  }
}

// One line for an event. Texts from the command line, a file or a board may
// not be UTF-8: such bytes are replaced, so every line parses. "t" is
// written in seconds with six decimals, as the trace writes its times.
static void apEventWrite(const ap_event_json_t &obj)
{
  std::string line = obj.dump(-1, ' ', false, ap_event_json_t::error_handler_t::replace) + "\n";
  size_t      at   = line.find(",\"t\":");

  if (at != std::string::npos && obj["t"].is_number_unsigned())
  {
    uint64_t    us  = obj["t"].get<uint64_t>();
    std::string num = std::to_string(us);
    char        secs[32];

    snprintf(secs, sizeof(secs), "%llu.%06llu", (unsigned long long)(us / 1000000U),
             (unsigned long long)(us % 1000000U));
    line.replace(at + 5, num.size(), secs);
  }
  apEventWriteLine(line);
}

static ap_event_json_t apEventText(const char *p_text)
{
  return p_text != nullptr ? ap_event_json_t(p_text) : ap_event_json_t(nullptr);
}

// The file a job takes, with its size on disk (null when it cannot be
// told): measured by the job itself, whose figures the result's record
// holds.
static ap_event_json_t apEventFile(const char *p_path)
{
  std::error_code ec;
  uintmax_t       size = std::filesystem::file_size(std::filesystem::u8path(p_path), ec);

  return {{"path", p_path}, {"size", ec ? ap_event_json_t(nullptr) : ap_event_json_t(size)}};
}

void apEventStart(const char *p_job, const arg_option_t *p_opt, int argc, char **argv)
{
  ap_event_json_t obj      = apEventHead("start");
  ap_event_json_t args     = ap_event_json_t::array();
  bool            has_file = (p_opt->arg_bits & ARG_OPTION_FILE) != 0;

  if (!ap_event.is_on)
  {
    return;
  }
  for (int i = 1; i < argc; i++)
  {
    args.push_back(argv[i]);
  }
  obj["tool"] = {{"name", AP_TOOL_NAME}, {"version", AP_TOOL_VERSION}};
  obj["job"]  = p_job;
  obj["args"] = args;
  // clang-format off
  obj["options"] = {
    {"port", (p_opt->arg_bits & ARG_OPTION_PORT) != 0 ? ap_event_json_t(p_opt->port_str) : ap_event_json_t(nullptr)},
    {"baud", p_opt->port_baud},
    {"udp", p_opt->is_udp},
    {"audio", p_opt->is_audio},
    {"file", has_file ? ap_event_json_t(p_opt->file_str) : ap_event_json_t(nullptr)},
    {"block", p_opt->tx_block_len},
  };
  // clang-format on
  if (p_opt->p_compare != nullptr)
  {
    obj["image"] = apEventFile(p_opt->p_compare);
  }
  else if (has_file && !p_opt->is_audio && !p_opt->is_info && p_opt->p_read == nullptr)
  {
    obj["image"] = apEventFile(p_opt->file_str);
  }
  else
  {
    obj["image"] = nullptr;
  }
  apEventWrite(obj);
}

void apEventBegin(const char *p_step)
{
  ap_event_json_t obj = apEventHead("begin");

  if (ap_event.is_on)
  {
    obj["step"] = p_step;
    apEventWrite(obj);
  }
}

void apEventEnd(const char *p_step, const char *p_outcome, uint16_t err_code, uint32_t ms)
{
  ap_event_json_t obj = apEventHead("end");

  if (!ap_event.is_on)
  {
    return;
  }
  obj["step"]     = p_step;
  obj["outcome"]  = p_outcome;
  obj["err"]      = err_code;
  obj["err_name"] = apEventText(apErrName(err_code));
  obj["ms"]       = ms;
  apEventWrite(obj);
}

void apEventProgress(const char *p_step, uint64_t done, uint64_t total, uint64_t bytes_per_s, double left_s)
{
  uint64_t now = bspRunNanos();

  if (!ap_event.is_on || (ap_event.has_progress && now - ap_event.progress_ns < AP_EVENT_PROGRESS_NS))
  {
    return;
  }
  ap_event.has_progress = true;
  ap_event.progress_ns  = now;

  ap_event_json_t obj = apEventHead("progress");
  obj["step"]         = p_step;
  obj["done"]         = done;
  obj["total"]        = total;
  obj["bytes_per_s"]  = bytes_per_s;
  obj["left_s"]       = left_s >= 0 ? ap_event_json_t((double)(uint64_t)(left_s * 10 + 0.5) / 10) : nullptr;
  apEventWrite(obj);
}

void apWarn(const char *fmt, ...)
{
  va_list args;
  char    text[1024];

  va_start(args, fmt);
  vfprintf(stderr, fmt, args);
  va_end(args);
  if (!ap_event.is_on)
  {
    return;
  }
  va_start(args, fmt);
  vsnprintf(text, sizeof(text), fmt, args);
  va_end(args);
  size_t len = strlen(text);
  while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r'))
  {
    text[--len] = 0;
  }
  ap_event_json_t obj = apEventHead("warning");
  obj["text"]         = text;
  apEventWrite(obj);
}

void apEventSlot(const std::string &slot, const char *p_state, const ap_event_json_t &detail)
{
  ap_event_json_t obj = apEventHead("slot");

  if (!ap_event.is_on)
  {
    return;
  }
  obj["slot"]  = slot;
  obj["state"] = p_state;
  for (const auto &item : detail.items())
  {
    obj[item.key()] = item.value();
  }
  apEventWrite(obj);
}

void apEventRecord(const ap_event_json_t &record)
{
  ap_event.record = record;
}

void apEventRelay(const std::string &board, const std::string &line)
{
  ap_event_json_t in = ap_event_json_t::parse(line, nullptr, false);
  std::string     head;
  ap_event_json_t name = board;

  if (!ap_event.is_on || in.is_discarded() || !in.is_object() || in.value("schema", 0) != AP_EVENT_SCHEMA ||
      !in.contains("event") || !in["event"].is_string() || in.contains("board"))
  {
    return;
  }
  // Its own line as it came, "board" put after "event": the board's clock
  // and figures stay as it wrote them.
  head = ap_event_json_t({{"schema", AP_EVENT_SCHEMA}, {"event", in["event"]}}).dump();
  if (line.compare(0, head.size() - 1, head, 0, head.size() - 1) != 0 || line.size() <= head.size())
  {
    return;
  }
  apEventWriteLine(head.substr(0, head.size() - 1) + ",\"board\":" +
                   name.dump(-1, ' ', false, ap_event_json_t::error_handler_t::replace) + "," +
                   line.substr(head.size()) + "\n");
}

// The first step of the record, in the run's order, that failed or was
// interrupted, as boards.json names a board's: a later one only follows
// from it.
static const ap_event_json_t *apEventFailedStep(const ap_event_json_t &record)
{
  if (!record.is_object() || !record.contains("steps") || !record["steps"].is_array())
  {
    return nullptr;
  }
  for (const ap_event_json_t &step : record["steps"])
  {
    if (step.value("outcome", "") == "fail" || step.value("outcome", "") == "interrupted")
    {
      return &step;
    }
  }
  return nullptr;
}

int apEventResult(int status)
{
  ap_event_json_t        obj    = apEventHead("result");
  const ap_event_json_t *p_step = nullptr;
  uint16_t               err    = 0;

  if (!ap_event.is_on)
  {
    return status;
  }
  if (!ap_event.is_whole)
  {
    fprintf(stderr, "--json: the events were not written whole: %s\n", strerror(ap_event.err));
    status = status == AP_EXIT_OK ? AP_EXIT_FAIL : status;
  }
  if (status != AP_EXIT_OK)
  {
    p_step = apEventFailedStep(ap_event.record);
    err    = p_step != nullptr ? (*p_step)["err"].get<uint16_t>() : 0;
  }
  obj["status"]    = status;
  obj["step"]      = p_step != nullptr ? (*p_step)["name"] : ap_event_json_t(nullptr);
  obj["err"]       = err;
  obj["err_name"]  = apEventText(apErrName(err));
  std::string hint = apErrHint(err);  // as the run's standard error tells it
  obj["hint"]      = apEventText(hint.empty() ? nullptr : hint.c_str());
  obj["record"]    = ap_event.record;
  apEventWrite(obj);
  ap_event.is_on = false;
  return ap_event.is_whole || status != AP_EXIT_OK ? status : AP_EXIT_FAIL;
}
