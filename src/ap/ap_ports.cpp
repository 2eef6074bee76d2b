#include "ap_ports.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "ap_event.h"
#include "ap_out.h"
#include "util.h"

bool apPortsNameLess(const std::string &a, const std::string &b)
{
  return utilNameLess(a, b);
}

static std::string apPortsField(const std::string &text)
{
  // The system's bytes as the transcript shows a device's text: no tab or
  // line break can split a field or a line. It ends at a NUL, so may be
  // empty though text is not.
  std::string field = utilEscapeString(text);

  return field.empty() ? "-" : field;
}

std::string apPortsText(std::vector<uart_info_t> list)
{
  std::string text;

  std::sort(list.begin(), list.end(),
            [](const uart_info_t &a, const uart_info_t &b) { return apPortsNameLess(a.name, b.name); });
  for (const uart_info_t &port : list)
  {
    const std::string *fields[] = {&port.name, &port.driver, &port.vid_pid, &port.vendor,
                                   &port.product, &port.serial, &port.by_id, &port.location};
    const char        *sep      = "";

    for (const std::string *p_field : fields)
    {
      text += sep + apPortsField(*p_field);
      sep = "\t";
    }
    text += "\n";
  }
  return text;
}

// The ports for the record of --json, in the lines' order: each field as
// the line shows it, null where it shows "-".
static ap_event_json_t apPortsRecord(std::vector<uart_info_t> list)
{
  static const char *const keys[] = {"name", "driver", "vid_pid", "vendor", "product", "serial", "by_id", "location"};
  ap_event_json_t          ports  = ap_event_json_t::array();

  std::sort(list.begin(), list.end(),
            [](const uart_info_t &a, const uart_info_t &b) { return apPortsNameLess(a.name, b.name); });
  for (const uart_info_t &port : list)
  {
    const std::string *fields[] = {&port.name, &port.driver, &port.vid_pid, &port.vendor,
                                   &port.product, &port.serial, &port.by_id, &port.location};
    ap_event_json_t    row;

    for (size_t i = 0; i < sizeof(keys) / sizeof(keys[0]); i++)
    {
      std::string field = apPortsField(*fields[i]);
      row[keys[i]]      = field == "-" ? ap_event_json_t(nullptr) : ap_event_json_t(field);
    }
    ports.push_back(row);
  }
  return ports;
}

bool apListPorts(void)
{
  std::vector<uart_info_t> list;
  std::string              why;

  if (!uartListPorts(&list, &why))
  {
    fprintf(stderr, "serial ports cannot be listed: %s\n", why.c_str());
    return false;
  }
  if (list.empty())
  {
    fprintf(stderr, "no serial port found\n");
    apEventRecord({{"ports", ap_event_json_t::array()}});
    return true;
  }
  bool is_whole = apOutPrintf("%s", apPortsText(list).c_str());
  apEventRecord({{"ports", apPortsRecord(list)}});
  return is_whole;
}
