/*
 * Plugs, unplugs and redirects USB serial ports in a FakeRoot tree. A port is built from its
 * device down to interface and tty, and fakeUnplug walks the same path back up from the class
 * link, so both depend on the same folder nesting.
 */
#include "fake_sysfs.h"

#include <filesystem>

#define FAKE_HUB "pci0000:00/0000:00:14.0/usb1"

void fakeUsbPort(FakeRoot *p_fake, const std::string &tty, const std::string &socket, const std::string &iface,
                 const std::string &vid, const std::string &pid, const std::string &serial)
{
  std::string dev  = std::string(FAKE_HUB) + "/" + socket;
  std::string intf = dev + "/" + socket + ":" + iface;
  struct stat st;

  // A second interface on the same socket reuses the device; making its links again would fail.
  if (stat((p_fake->root() + "/sys/devices/" + dev).c_str(), &st) != 0)
  {
    p_fake->usb(dev, vid, pid, "zorv-ovik", "test-board", serial);
  }
  p_fake->device(intf, "usb", "cdc_acm");
  p_fake->tty(tty, intf, intf, "");
}

void fakeUnplug(FakeRoot *p_fake, const std::string &tty)
{
  namespace fs = std::filesystem;
  std::error_code ec;
  std::string     link = p_fake->root() + "/sys/class/tty/" + tty;
  // Resolved before the link is removed, as the link is what leads to the tty folder.
  fs::path        dir  = fs::canonical(link, ec);

  fs::remove(link, ec);
  fs::remove(p_fake->root() + "/dev/" + tty, ec);
  if (dir.empty())
  {
    return;
  }
  // The tty hangs in its interface's tty/ folder; the interface in its
  // device, which goes with its last interface.
  fs::path    intf   = dir.parent_path().parent_path();
  fs::path    device = intf.parent_path();
  // Device 1-2 gives "1-2:", which matches a remaining interface such as 1-2:1.2.
  std::string prefix = device.filename().string() + ":";
  fs::remove_all(intf, ec);
  for (const fs::directory_entry &entry : fs::directory_iterator(device, ec))
  {
    if (entry.path().filename().string().compare(0, prefix.size(), prefix) == 0)
    {
      return;
    }
  }
  fs::remove_all(device, ec);
}

void fakeNodeTo(FakeRoot *p_fake, const std::string &tty, const std::string &target)
{
  std::string node = p_fake->root() + "/dev/" + tty;

  // symlink does not replace an existing file, so the node has to go first.
  ASSERT_EQ(unlink(node.c_str()), 0) << node;
  ASSERT_EQ(symlink(target.c_str(), node.c_str()), 0) << node;
}
