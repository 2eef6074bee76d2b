// Serial port listing for Linux (the one POSIX system the tool serves):
// sysfs tells which ttys have hardware behind them and, for USB adapters,
// the USB device's attributes; udev's /dev/serial/by-id links give the
// stable names.

#include "uart_list_linux.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

// sysfs attributes are a page at most; USB strings far less.
#define UART_LIST_ATTR_MAX 4096

// The file's text without its one closing newline; false when it cannot be read.
static bool uartListReadAttr(const std::string &path, std::string *p_text)
{
  char    buf[UART_LIST_ATTR_MAX];
  ssize_t len;
  int     fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);

  if (fd < 0)
  {
    return false;
  }
  do
  {
    len = read(fd, buf, sizeof(buf));
  } while (len < 0 && errno == EINTR);
  close(fd);
  if (len < 0)
  {
    return false;
  }
  if (len > 0 && buf[len - 1] == '\n')
  {
    len--;
  }
  p_text->assign(buf, (size_t)len);
  return true;
}

// What a symbolic link points at, or "" when it is no link.
static std::string uartListReadLink(const std::string &path)
{
  char    buf[PATH_MAX];
  ssize_t len = readlink(path.c_str(), buf, sizeof(buf));

  return len > 0 ? std::string(buf, (size_t)len) : std::string();
}

static std::string uartListBaseName(const std::string &path)
{
  size_t slash = path.rfind('/');

  return slash == std::string::npos ? path : path.substr(slash + 1);
}

static std::string uartListRealPath(const std::string &path)
{
  char       *p_real = realpath(path.c_str(), nullptr);
  std::string real   = p_real != nullptr ? p_real : "";

  free(p_real);
  return real;
}

// The target of a link in folder dir, resolved by its text alone (the
// target need not exist under a test's root): "../../ttyUSB0" from
// "/dev/serial/by-id" is "/dev/ttyUSB0".
static std::string uartListJoinLink(const std::string &dir, const std::string &target)
{
  std::vector<std::string> parts;
  std::string              path = target[0] == '/' ? target : dir + "/" + target;
  size_t                   at   = 0;

  while (at <= path.size())
  {
    size_t      next = path.find('/', at);
    std::string part = path.substr(at, next == std::string::npos ? std::string::npos : next - at);

    if (part == "..")
    {
      if (!parts.empty())
      {
        parts.pop_back();
      }
    }
    else if (!part.empty() && part != ".")
    {
      parts.push_back(part);
    }
    if (next == std::string::npos)
    {
      break;
    }
    at = next + 1;
  }
  std::string joined;
  for (const std::string &part : parts)
  {
    joined += "/" + part;
  }
  return joined;
}

// Device node path of each by-id link, mapped to the link's own path; the
// first link in name order wins when several lead to one device.
static std::map<std::string, std::string> uartListById(const std::string &root)
{
  const std::string                  dir = "/dev/serial/by-id";
  std::map<std::string, std::string> by_node;
  std::vector<std::string>           names;
  DIR                               *p_dir = opendir((root + dir).c_str());

  if (p_dir == nullptr)
  {
    return by_node;  // no USB serial device has been seen since boot
  }
  for (struct dirent *p_ent = readdir(p_dir); p_ent != nullptr; p_ent = readdir(p_dir))
  {
    if (p_ent->d_name[0] != '.')
    {
      names.push_back(p_ent->d_name);
    }
  }
  closedir(p_dir);

  std::sort(names.begin(), names.end());
  for (const std::string &name : names)
  {
    std::string target = uartListReadLink(root + dir + "/" + name);

    if (!target.empty())
    {
      by_node.emplace(uartListJoinLink(dir, target), dir + "/" + name);
    }
  }
  return by_node;
}

// Whether path lies strictly inside folder top.
static bool uartListIsBelow(const std::string &path, const std::string &top)
{
  return !top.empty() && path.size() > top.size() + 1 && path.compare(0, top.size(), top) == 0 && path[top.size()] == '/';
}

static std::string uartListParent(const std::string &path)
{
  size_t slash = path.rfind('/');

  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The driver that serves the port: the first driver from the tty's device
// upwards that is not the serial core's own "port"/"ctrl" layer (its
// serial-base bus sits between a UART's tty and the UART's device since
// Linux 6.2).
static std::string uartListDriver(const std::string &dev, const std::string &top)
{
  for (std::string at = dev; uartListIsBelow(at, top); at = uartListParent(at))
  {
    std::string driver = uartListReadLink(at + "/driver");

    if (!driver.empty() && uartListBaseName(uartListReadLink(at + "/subsystem")) != "serial-base")
    {
      return uartListBaseName(driver);
    }
  }
  return "";
}

// The attributes of the USB device above the tty's device (the device
// holds idVendor; its interfaces and the usb-serial port below do not).
// The port's location is the interface it hangs below ("1-2.3:1.0": the
// device's name, then configuration and interface), which tells apart the
// ports of an adapter with several; the device's own name where the tty
// hangs right below the device.
static void uartListUsb(const std::string &dev, const std::string &top, uart_info_t *p_info)
{
  std::string below;

  for (std::string at = dev; uartListIsBelow(at, top); below = at, at = uartListParent(at))
  {
    std::string vid;
    std::string pid;

    if (uartListReadAttr(at + "/idVendor", &vid) && uartListReadAttr(at + "/idProduct", &pid))
    {
      std::string name = uartListBaseName(at);
      std::string part = uartListBaseName(below);

      p_info->vid_pid  = vid + ":" + pid;
      p_info->location = part.compare(0, name.size() + 1, name + ":") == 0 ? part : name;
      uartListReadAttr(at + "/manufacturer", &p_info->vendor);
      uartListReadAttr(at + "/product", &p_info->product);
      uartListReadAttr(at + "/serial", &p_info->serial);
      return;
    }
  }
}

// The device node's name under /dev: udev's DEVNAME, else the sysfs name
// with its '!' standing for '/'.
static std::string uartListDevName(const std::string &tty_dir, const std::string &name)
{
  std::string uevent;
  std::string dev_name = name;

  if (uartListReadAttr(tty_dir + "/uevent", &uevent))
  {
    size_t at = uevent.find("DEVNAME=");

    if (at != std::string::npos && (at == 0 || uevent[at - 1] == '\n'))
    {
      at += strlen("DEVNAME=");
      return uevent.substr(at, uevent.find('\n', at) - at);
    }
  }
  std::replace(dev_name.begin(), dev_name.end(), '!', '/');
  return dev_name;
}

// One tty of sys/class/tty; false when it is no port to list.
static bool uartListTty(const std::string &root, const std::string &top, const std::string &name,
                        const std::map<std::string, std::string> &by_id, uart_info_t *p_info)
{
  std::string tty_dir = root + "/sys/class/tty/" + name;
  std::string type;
  std::string dev;
  struct stat st;

  if (uartListReadLink(tty_dir + "/device").empty())
  {
    return false;
  }
  if (uartListReadAttr(tty_dir + "/type", &type) && atoi(type.c_str()) == 0)
  {
    return false;
  }
  p_info->name = "/dev/" + uartListDevName(tty_dir, name);
  p_info->node = root + p_info->name;
  if (lstat(p_info->node.c_str(), &st) != 0)
  {
    return false;  // no node to open (a container shows the host's sysfs, not its /dev)
  }
  dev = uartListRealPath(tty_dir + "/device");

  p_info->driver = uartListDriver(dev, top);
  uartListUsb(dev, top, p_info);

  auto link = by_id.find(p_info->name);
  if (link != by_id.end())
  {
    p_info->by_id = link->second;
  }
  return true;
}

bool uartListPortsAt(const char *p_root, std::vector<uart_info_t> *p_list, std::string *p_why)
{
  std::string              root = p_root;
  std::vector<std::string> names;

  while (!root.empty() && root.back() == '/')
  {
    root.pop_back();  // "/" becomes "", so paths are root + "/sys/..."
  }

  DIR *p_dir = opendir((root + "/sys/class/tty").c_str());
  if (p_dir == nullptr)
  {
    *p_why = root + "/sys/class/tty: " + strerror(errno);
    return false;
  }
  for (struct dirent *p_ent = readdir(p_dir); p_ent != nullptr; p_ent = readdir(p_dir))
  {
    if (p_ent->d_name[0] != '.')
    {
      names.push_back(p_ent->d_name);
    }
  }
  closedir(p_dir);

  // Walks up from a device stop at the devices tree's top, which is
  // compared with resolved paths.
  std::string                        top   = uartListRealPath(root + "/sys/devices");
  std::map<std::string, std::string> by_id = uartListById(root);

  for (const std::string &name : names)
  {
    uart_info_t info;

    if (uartListTty(root, top, name, by_id, &info))
    {
      p_list->push_back(info);
    }
  }
  return true;
}

bool uartListPorts(std::vector<uart_info_t> *p_list, std::string *p_why)
{
  const char *p_root = getenv(UART_LIST_ROOT_ENV);

  return uartListPortsAt(p_root != nullptr && p_root[0] != 0 ? p_root : "/", p_list, p_why);
}

std::string uartListKey(const std::string &path)
{
  return uartListRealPath(path).empty() ? path : uartListRealPath(path);
}
