#include "ap_select.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "util.h"

// The interface parts a location may carry after its socket's.
static bool apSelectIsInterface(const std::string &rest)
{
  return rest.compare(0, 1, ":") == 0 || rest.compare(0, strlen("#USBMI("), "#USBMI(") == 0;
}

static bool apSelectAtSocket(const std::string &location, const char *p_socket)
{
  size_t len = strlen(p_socket);

  if (location.compare(0, len, p_socket) != 0)
  {
    return false;
  }
  return location.size() == len || apSelectIsInterface(location.substr(len));
}

bool apSelectMatch(const ap_addr_usb_t &usb, const uart_info_t &port)
{
  if (port.vid_pid.empty())
  {
    return false;  // no USB port: nothing of it can be named so
  }
  switch (usb.by)
  {
    case AP_ADDR_USB_SERIAL:
      return port.serial == usb.serial;
    case AP_ADDR_USB_IDS:
      return port.vid_pid == usb.vid_pid;
    case AP_ADDR_USB_IDS_SERIAL:
      return port.vid_pid == usb.vid_pid && port.serial == usb.serial;
    case AP_ADDR_USB_PORT:
      return !port.location.empty() && apSelectAtSocket(port.location, usb.location);
  }
  return false;
}

std::vector<uart_info_t> apSelectFind(const ap_addr_usb_t &usb, const std::vector<uart_info_t> &list)
{
  std::vector<uart_info_t> found;

  for (const uart_info_t &port : list)
  {
    if (apSelectMatch(usb, port))
    {
      found.push_back(port);
    }
  }
  std::sort(found.begin(), found.end(),
            [](const uart_info_t &a, const uart_info_t &b) { return utilNameLess(a.name, b.name); });
  return found;
}

std::string apSelectDescribe(const uart_info_t &port)
{
  std::string text = utilEscapeString(port.name);

  if (port.vid_pid.empty())
  {
    return text;
  }
  text += " (" + utilEscapeString(port.vid_pid);
  text += port.serial.empty() ? ", no serial number" : ", serial " + utilEscapeString(port.serial);
  text += port.location.empty() ? "" : ", at " + utilEscapeString(port.location);
  return text + ")";
}

bool apSelectResolve(ap_addr_t *p_addr, const char *p_what, const char *p_text, uart_info_t *p_found)
{
  std::vector<uart_info_t> list;
  std::string              why;
  std::string              shown = utilEscapeString(p_text);

  if (!uartListPorts(&list, &why))
  {
    fprintf(stderr, "%s %s: the serial ports cannot be listed: %s: no job runs\n", p_what, shown.c_str(),
            why.c_str());
    return false;
  }
  std::vector<uart_info_t> found = apSelectFind(p_addr->usb, list);
  if (found.size() == 1 && found[0].node.size() < sizeof(p_addr->path))
  {
    fprintf(stderr, "%s %s: %s\n", p_what, shown.c_str(), apSelectDescribe(found[0]).c_str());
    p_addr->kind = AP_ADDR_SERIAL;
    snprintf(p_addr->path, sizeof(p_addr->path), "%s", found[0].node.c_str());
    if (p_found != nullptr)
    {
      *p_found = found[0];
    }
    return true;
  }
  if (found.size() == 1)
  {
    fprintf(stderr, "%s %s: %s: its path is too long: no job runs\n", p_what, shown.c_str(),
            apSelectDescribe(found[0]).c_str());
    return false;
  }
  if (found.empty())
  {
    fprintf(stderr, "%s %s: no serial port matches: no job runs\n", p_what, shown.c_str());
    std::sort(list.begin(), list.end(),
              [](const uart_info_t &a, const uart_info_t &b) { return utilNameLess(a.name, b.name); });
    for (const uart_info_t &port : list)
    {
      if (!port.vid_pid.empty())
      {
        fprintf(stderr, "  present: %s\n", apSelectDescribe(port).c_str());
      }
    }
    return false;
  }
  fprintf(stderr, "%s %s: %u serial ports match, and one must (name it by its serial number or its location): "
                  "no job runs\n",
          p_what, shown.c_str(), (unsigned)found.size());
  for (const uart_info_t &port : found)
  {
    fprintf(stderr, "  %s\n", apSelectDescribe(port).c_str());
  }
  return false;
}

bool apSelectIdentify(const std::string &path, uart_info_t *p_info)
{
  std::vector<uart_info_t> list;
  std::string              why;
  std::string              key = uartListKey(path);

  if (!uartListPorts(&list, &why))
  {
    return false;
  }
  for (const uart_info_t &port : list)
  {
    if (port.node == path || port.name == path || uartListKey(port.node) == key)
    {
      *p_info = port;
      return true;
    }
  }
  return false;
}
