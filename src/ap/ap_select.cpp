/*
 * Matches USB selectors against the system's port list and turns a match into a serial address
 * record. apSelectResolve lists the ports, filters them through apSelectFind and apSelectMatch,
 * and on exactly one hit lets apSelectKeep write the path and identity before the record's kind
 * changes. apSelectIdentifyAddr goes the other way, from a path already given to the identity of
 * its port, through apSelectIdentify and the same apSelectKeep. No state is held between calls:
 * the list is read anew each time.
 */
#include "ap_select.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "uart.h"
#include "util.h"

// The interface parts a location may carry after its socket's.
static bool apSelectIsInterface(const std::string &rest)
{
  // compare() clips its count to the text that is there, so an empty or short rest is just
  // unequal.
  return rest.compare(0, 1, ":") == 0 || rest.compare(0, strlen("#USBMI("), "#USBMI(") == 0;
}

// A plain prefix test would let "1-2.3" take "1-2.30" as well. What follows the prefix must be
// nothing or an interface part: ":1.0" passes, "0" and ".1" do not.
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
  // Each system text is escaped on its own, before the punctuation is put around it.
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

// The port's path and identity into the record; false when one of its
// texts does not fit (a record cut short would name another port).
static bool apSelectKeep(const uart_info_t &port, const std::string &node, ap_addr_t *p_addr)
{
  ap_addr_ident_t *p_ident = &p_addr->ident;

  // The test is >= because the terminator needs a byte too: an array of 8 takes 7 characters. All
  // four texts are measured before the first write, so a refusal leaves the record untouched.
  if (node.size() >= sizeof(p_addr->path) || port.vid_pid.size() >= sizeof(p_ident->vid_pid) ||
      port.serial.size() >= sizeof(p_ident->serial) || port.location.size() >= sizeof(p_ident->location))
  {
    return false;
  }
  snprintf(p_addr->path, sizeof(p_addr->path), "%s", node.c_str());
  p_ident->is_usb = !port.vid_pid.empty();
  snprintf(p_ident->vid_pid, sizeof(p_ident->vid_pid), "%s", port.vid_pid.c_str());
  snprintf(p_ident->serial, sizeof(p_ident->serial), "%s", port.serial.c_str());
  snprintf(p_ident->location, sizeof(p_ident->location), "%s", port.location.c_str());
  return true;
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
  // The record is still the USB selector it came as on every false return, since kind changes only
  // after apSelectKeep has succeeded.
  if (found.size() == 1 && apSelectKeep(found[0], found[0].node, p_addr))
  {
    fprintf(stderr, "%s %s: %s\n", p_what, shown.c_str(), apSelectDescribe(found[0]).c_str());
    // A match has a vid_pid, so is_usb is now set and a later apSelectIdentifyAddr leaves this
    // record alone.
    p_addr->kind = AP_ADDR_SERIAL;
    if (p_found != nullptr)
    {
      *p_found = found[0];
    }
    return true;
  }
  // A single match gets here only when apSelectKeep refused it.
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

// A failed lookup leaves the record as it was. The path goes to apSelectKeep as a std::string copy
// because snprintf must not read from the array it writes.
void apSelectIdentifyAddr(ap_addr_t *p_addr)
{
  uart_info_t info;
  char        path[AP_ADDR_PATH_MAX];

  if (p_addr->kind != AP_ADDR_SERIAL || p_addr->ident.is_usb || p_addr->path[0] == 0)
  {
    return;
  }
  // The record keeps -p's path as given; only the identity is added.
  if (uartMakePortPath(path, sizeof(path), p_addr->path) && apSelectIdentify(path, &info) &&
      !apSelectKeep(info, std::string(p_addr->path), p_addr))
  {
    p_addr->ident = ap_addr_ident_t();  // a port the record cannot hold is told as not known
  }
}

bool apSelectIdentify(const std::string &path, uart_info_t *p_info)
{
  std::vector<uart_info_t> list;
  std::string              why;
  std::string              key = uartListKey(path);

  // The reason is dropped: to the caller an unreadable list is the same as a port not found, and
  // nothing is printed.
  if (!uartListPorts(&list, &why))
  {
    return false;
  }
  for (const uart_info_t &port : list)
  {
    // The first port in list order that agrees by node, name or key wins; p_info is written only
    // then.
    if (port.node == path || port.name == path || uartListKey(port.node) == key)
    {
      *p_info = port;
      return true;
    }
  }
  return false;
}
