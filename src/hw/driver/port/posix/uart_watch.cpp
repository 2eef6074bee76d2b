// Ports that come and go, told by udev (Debian's libudev, libudev-dev):
// udev's own events once its rules have run (the by-id links made, the
// node's group and mode set) when udevd runs, else the kernel's, which a
// system without udevd (a rescue shell, a small image) still sends. A
// system without either (a container without netlink) leaves the caller to
// list the ports every UART_WATCH_LIST_MS; so does a fake system tree.
#include <fcntl.h>
#include <libudev.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "uart_list.h"

typedef struct
{
  struct udev         *p_udev;
  struct udev_monitor *p_mon;
} uart_watch_t;

static uart_watch_t uart_watch = {nullptr, nullptr};

bool uartWatchOpen(std::string *p_why)
{
  const char *p_root = getenv(UART_LIST_ROOT_ENV);

  uartWatchClose();
  if (p_root != nullptr && p_root[0] != 0)
  {
    *p_why = "the port list is read from another tree (" UART_LIST_ROOT_ENV ")";
    return false;
  }
  uart_watch.p_udev = udev_new();
  if (uart_watch.p_udev == nullptr)
  {
    *p_why = "udev_new failed";
    return false;
  }
  // udevd's control socket is there while it runs; its events then come
  // after its rules, the kernel's before them.
  const char *p_source = access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel";
  uart_watch.p_mon     = udev_monitor_new_from_netlink(uart_watch.p_udev, p_source);
  if (uart_watch.p_mon == nullptr || udev_monitor_filter_add_match_subsystem_devtype(uart_watch.p_mon, "tty", nullptr) < 0 ||
      udev_monitor_enable_receiving(uart_watch.p_mon) < 0)
  {
    *p_why = std::string("no ") + p_source + " events (netlink)";
    uartWatchClose();
    return false;
  }
  int fd    = udev_monitor_get_fd(uart_watch.p_mon);
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
  {
    *p_why = "the udev monitor cannot be made non-blocking";
    uartWatchClose();
    return false;
  }
  return true;
}

intptr_t uartWatchHandle(void)
{
  return uart_watch.p_mon != nullptr ? (intptr_t)udev_monitor_get_fd(uart_watch.p_mon) : -1;
}

bool uartWatchTake(std::vector<std::string> *p_gone)
{
  bool changed = false;

  if (uart_watch.p_mon == nullptr)
  {
    return true;  // nothing tells: the list is to be read
  }
  // The socket is non-blocking: this ends once the events that came are taken.
  for (struct udev_device *p_dev = udev_monitor_receive_device(uart_watch.p_mon); p_dev != nullptr;
       p_dev                     = udev_monitor_receive_device(uart_watch.p_mon))
  {
    const char *p_action = udev_device_get_action(p_dev);
    const char *p_node   = udev_device_get_devnode(p_dev);

    changed = true;
    if (p_action != nullptr && strcmp(p_action, "remove") == 0 && p_node != nullptr)
    {
      p_gone->push_back(p_node);
    }
    udev_device_unref(p_dev);
  }
  return changed;
}

void uartWatchClose(void)
{
  if (uart_watch.p_mon != nullptr)
  {
    udev_monitor_unref(uart_watch.p_mon);
  }
  if (uart_watch.p_udev != nullptr)
  {
    udev_unref(uart_watch.p_udev);
  }
  uart_watch = {nullptr, nullptr};
}
