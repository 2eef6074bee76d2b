#include "ap_long.h"

#include <getopt.h>
#include <stdio.h>

enum
{
  AP_LONG_HELP,
  AP_LONG_VERSION,
  AP_LONG_LIST_PORTS,
};

// Indexed by the enumeration above.
static const ap_long_opt_t ap_long_tbl[] = {
  {"help",    nullptr, true, "this help, then exit"},
  {"version", nullptr, true, "print the name and version, then exit"},
  {"list-ports", nullptr, true, "list serial ports, then exit (name driver VID:PID vendor product serial by-id)"},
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

bool apLongTake(uint32_t index, const char *p_arg, arg_option_t *p_opt)
{
  (void)p_arg;
  switch (index)
  {
    case AP_LONG_HELP:
      p_opt->is_help = true;
      break;

    case AP_LONG_VERSION:
      p_opt->is_version = true;
      break;

    case AP_LONG_LIST_PORTS:
      p_opt->is_list_ports = true;
      break;

    default:
      break;
  }
  return true;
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
