#include "ap_long.h"

#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ap_report.h"
#include "scan.h"
#include "trace.h"

enum
{
  AP_LONG_HELP,
  AP_LONG_VERSION,
  AP_LONG_SCAN,
  AP_LONG_WAIT,
  AP_LONG_LIST_PORTS,
  AP_LONG_TRACE,
  AP_LONG_TRACE_ALL,
  AP_LONG_REPORT,
};

// Indexed by the enumeration above.
static const ap_long_opt_t ap_long_tbl[] = {
  {"help",    nullptr, true, "this help, then exit"},
  {"version", nullptr, true, "print the name and version, then exit"},
  {"scan",    nullptr, true, "list the boards that answer on UDP (-p: a subnet or one board), then exit"},
  {"wait",    "MS",    false, "how long answers are collected, 1 to 60000 ms (--scan: 1000)"},
  {"list-ports", nullptr, true, "list serial ports, then exit (name driver VID:PID vendor product serial by-id)"},
  {"trace",     "FILE",  false, "a line per packet and link event to FILE (-: stderr)"},
  {"trace-all", nullptr, false, "with --trace: every data byte, not the first 32"},
  {"report",    "FILE",  false, "a JSON record of the download or stream to FILE when it ends"},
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

    // The files open once the whole command line is known (apLongOpenFiles).
    case AP_LONG_TRACE:
      p_opt->p_trace = p_arg;
      break;

    case AP_LONG_TRACE_ALL:
      p_opt->is_trace_all = true;
      break;

    case AP_LONG_REPORT:
      p_opt->p_report = p_arg;
      break;

    default:
      break;
  }
  return true;
}

bool apLongOpenFiles(const arg_option_t *p_opt)
{
  bool ret = true;

  if (p_opt->p_trace != nullptr && !traceOpen(p_opt->p_trace, p_opt->is_trace_all))
  {
    fprintf(stderr, "--trace %s: cannot be created: %s\n", p_opt->p_trace, strerror(errno));
    ret = false;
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
}
