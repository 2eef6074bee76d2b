#include "ap_ports.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "util.h"

// Digit runs as numbers: leading zeros aside, a longer run is larger.
static int apPortsCompareDigits(const std::string &a, size_t *p_i, const std::string &b, size_t *p_j)
{
  size_t a_end = *p_i;
  size_t b_end = *p_j;

  while (a_end < a.size() && isdigit((unsigned char)a[a_end]))
  {
    a_end++;
  }
  while (b_end < b.size() && isdigit((unsigned char)b[b_end]))
  {
    b_end++;
  }
  while (*p_i + 1 < a_end && a[*p_i] == '0')
  {
    (*p_i)++;
  }
  while (*p_j + 1 < b_end && b[*p_j] == '0')
  {
    (*p_j)++;
  }

  int diff = (int)(a_end - *p_i) - (int)(b_end - *p_j);
  if (diff == 0)
  {
    diff = a.compare(*p_i, a_end - *p_i, b, *p_j, b_end - *p_j);
  }
  *p_i = a_end;
  *p_j = b_end;
  return diff;
}

bool apPortsNameLess(const std::string &a, const std::string &b)
{
  size_t i = 0;
  size_t j = 0;

  while (i < a.size() && j < b.size())
  {
    if (isdigit((unsigned char)a[i]) && isdigit((unsigned char)b[j]))
    {
      int diff = apPortsCompareDigits(a, &i, b, &j);
      if (diff != 0)
      {
        return diff < 0;
      }
    }
    else if (a[i] != b[j])
    {
      return (unsigned char)a[i] < (unsigned char)b[j];
    }
    else
    {
      i++;
      j++;
    }
  }
  if ((a.size() - i) != (b.size() - j))
  {
    return (a.size() - i) < (b.size() - j);
  }
  return a < b;  // equal but for leading zeros: still one order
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
    const std::string *fields[] = {&port.name,    &port.driver, &port.vid_pid, &port.vendor,
                                   &port.product, &port.serial, &port.by_id};
    const char *sep = "";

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
  std::string why;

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
