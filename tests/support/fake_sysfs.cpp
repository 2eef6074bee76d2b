#include "fake_sysfs.h"

#include <filesystem>

#define FAKE_HUB "pci0000:00/0000:00:14.0/usb1"

void fakeUsbPort(FakeRoot *p_fake, const std::string &tty, const std::string &socket, const std::string &iface,
                 const std::string &vid, const std::string &pid, const std::string &serial)
{
  std::string dev  = std::string(FAKE_HUB) + "/" + socket;
  std::string intf = dev + "/" + socket + ":" + iface;
  struct stat st;

  if (stat((p_fake->root() + "/sys/devices/" + dev).c_str(), &st) != 0)
  {
    p_fake->usb(dev, vid, pid, "zorv-ovik", "test-board", serial);
  }
  p_fake->device(intf, "usb", "cdc_acm");
  p_fake->tty(tty, intf, intf, "");
}

void fakeUnplug(FakeRoot *p_fake, const std::string &tty)
{
  std::error_code ec;
  std::string     link = p_fake->root() + "/sys/class/tty/" + tty;
  std::string     dir  = std::filesystem::canonical(link, ec).string();

  std::filesystem::remove(link, ec);
  std::filesystem::remove(p_fake->root() + "/dev/" + tty, ec);
  if (!dir.empty())
  {
    std::filesystem::remove_all(dir, ec);
  }
}

void fakeNodeTo(FakeRoot *p_fake, const std::string &tty, const std::string &target)
{
  std::string node = p_fake->root() + "/dev/" + tty;

  ASSERT_EQ(unlink(node.c_str()), 0) << node;
  ASSERT_EQ(symlink(target.c_str(), node.c_str()), 0) << node;
}
