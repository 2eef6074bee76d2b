#ifndef TESTS_SUPPORT_FAKE_SYSFS_H_
#define TESTS_SUPPORT_FAKE_SYSFS_H_

// A fake Linux system tree for the serial port list: sys/class/tty, sys/devices
// and dev/, laid out as the kernel and udev lay them out. The list reads it
// through uartListPortsAt, or, for the tool itself, through the
// ZOV_SYS_ROOT environment variable (UART_LIST_ROOT_ENV). POSIX only.

#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "proc.h"

// A folder standing for "/": sys/class/tty links into sys/devices, as the
// kernel's do, and dev/serial/by-id links as udev makes them.
class FakeRoot
{
 public:
  explicit FakeRoot(const std::string &name) : root_(tempDir() + "/" + name)
  {
    EXPECT_EQ(mkdir(root_.c_str(), 0755), 0) << root_;
    mkdirs("sys/class/tty");
    mkdirs("sys/devices");
  }

  const std::string &root(void) const { return root_; }

  void mkdirs(const std::string &rel)
  {
    std::string path = root_;
    size_t      at   = 0;

    while (at != std::string::npos)
    {
      size_t next = rel.find('/', at);
      path += "/" + rel.substr(at, next == std::string::npos ? std::string::npos : next - at);
      ASSERT_TRUE(mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) << path;
      at = next == std::string::npos ? next : next + 1;
    }
  }

  void file(const std::string &rel, const std::string &text)
  {
    mkdirs(rel.substr(0, rel.rfind('/')));
    FILE *p_file = fopen((root_ + "/" + rel).c_str(), "wb");
    ASSERT_NE(p_file, nullptr) << rel;
    fwrite(text.data(), 1, text.size(), p_file);
    fclose(p_file);
  }

  // A link at rel whose text is target, as given.
  void link(const std::string &rel, const std::string &target)
  {
    mkdirs(rel.substr(0, rel.rfind('/')));
    ASSERT_EQ(symlink(target.c_str(), (root_ + "/" + rel).c_str()), 0) << rel;
  }

  // A device folder under sys/devices with its driver and bus links
  // (driver "" for none), the links' text relative as in sysfs.
  void device(const std::string &dev, const std::string &bus, const std::string &driver)
  {
    std::string up = upTo(dev);

    mkdirs("sys/devices/" + dev);
    if (!bus.empty())
    {
      link("sys/devices/" + dev + "/subsystem", up + "bus/" + bus);
    }
    if (!driver.empty())
    {
      link("sys/devices/" + dev + "/driver", up + "bus/" + bus + "/drivers/" + driver);
    }
  }

  // A USB device's attribute files; an empty text leaves the file out.
  void usb(const std::string &dev, const std::string &vid, const std::string &pid, const std::string &maker,
           const std::string &product, const std::string &serial)
  {
    device(dev, "usb", "usb");
    const std::pair<const char *, std::string> attrs[] = {
      {"idVendor", vid}, {"idProduct", pid}, {"manufacturer", maker}, {"product", product}, {"serial", serial}};
    for (const auto &attr : attrs)
    {
      if (!attr.second.empty())
      {
        file("sys/devices/" + dev + "/" + attr.first, attr.second + "\n");
      }
    }
  }

  // The tty folder below the device dev ("" for a virtual tty), its class
  // link, for a serial core port its type attribute ("" for none), and its
  // node under dev/ (a plain file stands for the device file).
  void tty(const std::string &name, const std::string &parent, const std::string &dev, const std::string &type)
  {
    std::string dir = parent + "/tty/" + name;

    file("sys/devices/" + dir + "/uevent", "MAJOR=4\nMINOR=64\nDEVNAME=" + name + "\n");
    file("dev/" + name, "");
    if (!dev.empty())
    {
      link("sys/devices/" + dir + "/device", upTo(dir) + "devices/" + dev);
    }
    if (!type.empty())
    {
      file("sys/devices/" + dir + "/type", type + "\n");
    }
    link("sys/class/tty/" + name, "../../devices/" + dir);
  }

 private:
  // "../" from sys/devices/<dev> back up to sys/.
  static std::string upTo(const std::string &dev)
  {
    std::string up = "../";
    for (char c : dev)
    {
      up += c == '/' ? "../" : "";
    }
    return up + "../";
  }

  std::string root_;
};

// A USB serial port as a board brings it: the USB device at socket (its
// sysfs name, "1-2"), one interface (its number "1.0" after the colon) with
// the driver, and the tty below it; vid "" for a port without ids.
void fakeUsbPort(FakeRoot *p_fake, const std::string &tty, const std::string &socket, const std::string &iface,
                 const std::string &vid, const std::string &pid, const std::string &serial);

// Takes the port away as an unplug does: its class link, its tty folder
// and its node; the USB device stays when other ports hang below it.
void fakeUnplug(FakeRoot *p_fake, const std::string &tty);

// Makes the port's node a link to target (a pseudo-terminal), so the tool
// opens that.
void fakeNodeTo(FakeRoot *p_fake, const std::string &tty, const std::string &target);

#endif
