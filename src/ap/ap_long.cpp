#include "ap_long.h"

#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ap.h"
#include "ap_report.h"
#include "boards.h"
#include "scan.h"
#include "trace.h"

enum
{
  AP_LONG_HELP,
  AP_LONG_VERSION,
  AP_LONG_SCAN,
  AP_LONG_WAIT,
  AP_LONG_LIST_PORTS,
  AP_LONG_BOARDS,
  AP_LONG_JOBS,
  AP_LONG_LOG_DIR,
  AP_LONG_TRACE,
  AP_LONG_TRACE_ALL,
  AP_LONG_REPORT,
  AP_LONG_FORCE,
  AP_LONG_IMAGE_CHECK,
};

// Indexed by the enumeration above.
static const ap_long_opt_t ap_long_tbl[] = {
  {"help",    nullptr, true, "this help, then exit"},
  {"version", nullptr, true, "print the name and version, then exit"},
  {"scan",    nullptr, true, "list the boards that answer on UDP (-p: a subnet or one board), then exit"},
  {"wait",    "MS",    false, "how long answers are collected, 1 to 60000 ms (--scan: 1000)"},
  {"list-ports", nullptr, true, "list serial ports, then exit (name driver VID:PID vendor product serial by-id)"},
  {"boards",  "LIST",  true,  "flash each board of LIST at once (ports, addresses, scan); a summary line each"},
  {"jobs",    "N",     false, "with --boards: at most N boards at once, 1 to 256 (default: all)"},
  {"log-dir", "DIR",   false, "with --boards: folder of the logs and reports (default: zov-boards-<UTC time>)"},
  {"trace",     "FILE",  false, "a line per packet and link event to FILE (-: stderr)"},
  {"trace-all", nullptr, false, "with --trace: every data byte, not the first 32"},
  {"report",    "FILE",  false, "a JSON record of the download or stream to FILE when it ends (not -)"},
  {"force",     nullptr, false, "flash a raw image that has no version record at offset 1024"},
  {"image-check", "SIZE:CRC", false, "send nothing unless the image has SIZE bytes and CRC-16 CRC (--boards sets it)"},
};

#define AP_LONG_COUNT (sizeof(ap_long_tbl) / sizeof(ap_long_tbl[0]))

const ap_long_opt_t *apLongTable(uint32_t *p_count)
{
  *p_count = AP_LONG_COUNT;
  return ap_long_tbl;
}

void apLongOptions(struct option *p_opts)
{
  for (uint32_t i = 0; i < AP_LONG_COUNT; i++)
  {
    p_opts[i].name    = ap_long_tbl[i].name;
    p_opts[i].has_arg = ap_long_tbl[i].arg_name != nullptr ? required_argument : no_argument;
    p_opts[i].flag    = nullptr;
    p_opts[i].val     = (int)(AP_LONG_BASE + i);
  }
  p_opts[AP_LONG_COUNT] = {nullptr, 0, nullptr, 0};
}

// A decimal count of milliseconds from 1 to 60000, nothing else.
static bool apLongTakeWait(const char *p_arg, arg_option_t *p_opt)
{
  size_t len = strlen(p_arg);

  if (len == 0 || len > 5 || strspn(p_arg, "0123456789") != len || atol(p_arg) < SCAN_WAIT_MIN_MS ||
      atol(p_arg) > SCAN_WAIT_MAX_MS)
  {
    fprintf(stderr, "--wait %s: not taken: a number of milliseconds from %d to %d: no job runs\n", p_arg,
            SCAN_WAIT_MIN_MS, SCAN_WAIT_MAX_MS);
    return false;
  }
  p_opt->wait_ms = (uint32_t)atol(p_arg);
  return true;
}

// A decimal count of boards from 1 to BOARDS_JOBS_MAX, nothing else.
static bool apLongTakeJobs(const char *p_arg, arg_option_t *p_opt)
{
  size_t len = strlen(p_arg);

  if (len == 0 || len > 3 || strspn(p_arg, "0123456789") != len || atol(p_arg) < 1 || atol(p_arg) > BOARDS_JOBS_MAX)
  {
    fprintf(stderr, "--jobs %s: not taken: a number of boards from 1 to %d: no job runs\n", p_arg, BOARDS_JOBS_MAX);
    return false;
  }
  p_opt->jobs = (uint32_t)atol(p_arg);
  return true;
}

// The image's size and CRC-16 as apImageText writes them.
static bool apLongTakeImageCheck(const char *p_arg, arg_option_t *p_opt)
{
  if (!apImageParse(p_arg, &p_opt->image_check))
  {
    fprintf(stderr, "--image-check %s: not taken: the image's bytes and CRC-16 as SIZE:0xCRC (65536:0x175F): "
                    "no job runs\n", p_arg);
    return false;
  }
  p_opt->has_image_check = true;
  return true;
}

static bool apLongTakeText(const char *p_name, const char *p_arg, const char **pp_field)
{
  if (p_arg[0] == 0)
  {
    fprintf(stderr, "--%s: not taken: empty: no job runs\n", p_name);
    return false;
  }
  *pp_field = p_arg;
  return true;
}

void apLongClear(arg_option_t *p_opt)
{
  p_opt->is_help       = false;
  p_opt->is_version    = false;
  p_opt->p_trace       = nullptr;
  p_opt->is_trace_all  = false;
  p_opt->p_report      = nullptr;
  p_opt->is_scan       = false;
  p_opt->wait_ms       = 0;
  p_opt->is_list_ports = false;
  p_opt->p_boards      = nullptr;
  p_opt->jobs          = 0;
  p_opt->p_log_dir     = nullptr;
  p_opt->is_force      = false;
  p_opt->has_image_check = false;
}

bool apLongTake(uint32_t index, const char *p_arg, arg_option_t *p_opt)
{
  switch (index)
  {
    case AP_LONG_HELP:
      p_opt->is_help = true;
      break;

    case AP_LONG_VERSION:
      p_opt->is_version = true;
      break;

    case AP_LONG_SCAN:
      p_opt->is_scan = true;
      break;

    case AP_LONG_WAIT:
      return apLongTakeWait(p_arg, p_opt);

    case AP_LONG_LIST_PORTS:
      p_opt->is_list_ports = true;
      break;

    case AP_LONG_BOARDS:
      return apLongTakeText("boards", p_arg, &p_opt->p_boards);

    case AP_LONG_JOBS:
      return apLongTakeJobs(p_arg, p_opt);

    case AP_LONG_LOG_DIR:
      return apLongTakeText("log-dir", p_arg, &p_opt->p_log_dir);

    // The files open once the whole command line is known (apLongOpenFiles).
    case AP_LONG_TRACE:
      p_opt->p_trace = p_arg;
      break;

    case AP_LONG_TRACE_ALL:
      p_opt->is_trace_all = true;
      break;

    case AP_LONG_REPORT:
      // "-" is standard error for a trace; a file of that name would
      // surprise whoever looks for the report.
      if (strcmp(p_arg, "-") == 0)
      {
        fprintf(stderr, "--report -: a report goes to a file: name one (./- for a file named -): no job runs\n");
        return false;
      }
      p_opt->p_report = p_arg;
      break;

    case AP_LONG_FORCE:
      p_opt->is_force = true;
      break;

    case AP_LONG_IMAGE_CHECK:
      return apLongTakeImageCheck(p_arg, p_opt);

    default:
      break;
  }
  return true;
}

bool apLongCheck(const arg_option_t *p_opt)
{
  const char *p_alone = nullptr;

  if (p_opt->has_image_check && (p_opt->is_audio || p_opt->is_scan || p_opt->is_list_ports))
  {
    fprintf(stderr, "--image-check checks a firmware image: it is not taken with %s: no job runs\n",
            p_opt->is_audio ? "-m audio" : (p_opt->is_scan ? "--scan" : "--list-ports"));
    return false;
  }

  if (p_opt->p_boards == nullptr)
  {
    p_alone = p_opt->jobs != 0 ? "--jobs" : (p_opt->p_log_dir != nullptr ? "--log-dir" : nullptr);
    if (p_alone != nullptr)
    {
      fprintf(stderr, "%s is taken with --boards only: no job runs\n", p_alone);
      return false;
    }
    return true;
  }
  if (p_opt->is_scan || p_opt->is_list_ports)
  {
    fprintf(stderr, "--boards and %s are two jobs: give one: no job runs\n", p_opt->is_scan ? "--scan" : "--list-ports");
    return false;
  }
  if (p_opt->is_audio)
  {
    fprintf(stderr, "--boards flashes firmware: -m audio is not taken with it: no job runs\n");
    return false;
  }
  // One file cannot record many links at once: each board's report is in
  // the log folder, and boards.json is the record of the whole run.
  if (p_opt->p_trace != nullptr || p_opt->p_report != nullptr)
  {
    fprintf(stderr, "--boards and %s: each board's report goes to the log folder beside boards.json: no job runs\n",
            p_opt->p_trace != nullptr ? "--trace" : "--report");
    return false;
  }
  // The list names the boards; -p can only narrow a scan.
  if ((p_opt->arg_bits & ARG_OPTION_PORT) != 0 && !boardsListHasScan(p_opt->p_boards))
  {
    fprintf(stderr, "-p %s: with --boards, -p narrows a scan and the list holds none: no job runs\n",
            p_opt->port_str);
    return false;
  }
  return true;
}

bool apLongOpenFiles(const arg_option_t *p_opt)
{
  bool ret = true;

  if (p_opt->p_trace != nullptr && strcmp(p_opt->p_trace, "-") == 0)
  {
    traceOpen(stderr, p_opt->is_trace_all);
  }
  else if (p_opt->p_trace != nullptr)
  {
    FILE *fp = apFileCreate("--trace", p_opt->p_trace);
    if (fp != nullptr)
    {
      traceOpen(fp, p_opt->is_trace_all);
    }
    ret = fp != nullptr;
  }
  if (p_opt->p_report != nullptr && (p_opt->is_scan || p_opt->is_list_ports))
  {
    // A listing is its own record; a run report describes one job.
    fprintf(stderr, "--report %s: %s keeps no run report\n", p_opt->p_report,
            p_opt->is_scan ? "--scan" : "--list-ports");
    ret = false;
  }
  else if (p_opt->p_report != nullptr && !reportOpen(p_opt->p_report))
  {
    ret = false;
  }
  return ret;
}

void apLongShowHelp(void)
{
  for (const ap_long_opt_t &row : ap_long_tbl)
  {
    char lead[64];

    snprintf(lead, sizeof(lead), "--%s%s%s", row.name, row.arg_name != nullptr ? " " : "",
             row.arg_name != nullptr ? row.arg_name : "");
    printf("            %-18s: %s\n", lead, row.help);
  }
  printf("            -f takes a raw image (version record at offset 1024), ELF, Intel HEX or S-record\n");
}
