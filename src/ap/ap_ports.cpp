#include "ap_ports.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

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
    return true;
  }
  fputs(apPortsText(list).c_str(), stdout);
  return true;
}
