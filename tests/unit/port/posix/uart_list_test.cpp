// The Linux port list, read from a fake file tree laid out as the kernel
// and udev lay out sysfs and /dev/serial/by-id, then formatted as
// --list-ports prints it.

#include <gtest/gtest.h>

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ap_ports.h"
#include "port/posix/uart_list_linux.h"
#include "fake_sysfs.h"
#include "proc.h"

namespace {

static std::string listText(const std::string &root)
{
  std::vector<uart_info_t> list;
  std::string              why;

  EXPECT_TRUE(uartListPortsAt(root.c_str(), &list, &why)) << why;
  return apPortsText(list);
}

TEST(UartListLinux, BenchOfPortsInNameOrderWithUsbDetails)
{
  FakeRoot          fake("bench");
  const std::string hub = "pci0000:00/0000:00:14.0/usb1";

  // FTDI adapter: tty below the usb-serial port below the interface.
  fake.usb(hub + "/1-1", "0403", "6001", "FTDI", "FT232R USB UART", "A50285BI");
  fake.device(hub + "/1-1/1-1:1.0", "usb", "ftdi_sio");
  fake.device(hub + "/1-1/1-1:1.0/ttyUSB0", "usb-serial", "ftdi_sio");
  fake.tty("ttyUSB0", hub + "/1-1/1-1:1.0/ttyUSB0", hub + "/1-1/1-1:1.0/ttyUSB0", "");
  fake.link("dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "../../ttyUSB0");

  // CDC-ACM board: tty right below the interface.
  fake.usb(hub + "/1-2", "2e8a", "000a", "Raspberry Pi", "Pico", "E6614103E7452D2F");
  fake.device(hub + "/1-2/1-2:1.0", "usb", "cdc_acm");
  fake.tty("ttyACM0", hub + "/1-2/1-2:1.0", hub + "/1-2/1-2:1.0", "");
  fake.link("dev/serial/by-id/usb-Raspberry_Pi_Pico_E6614103E7452D2F-if00", "../../ttyACM0");

  // A 16550 on a PNP device behind the serial core's port and ctrl devices.
  fake.device("pnp0/00:01", "pnp", "serial");
  fake.device("pnp0/00:01/00:01:0", "serial-base", "ctrl");
  fake.device("pnp0/00:01/00:01:0/00:01:0.0", "serial-base", "port");
  fake.tty("ttyS0", "pnp0/00:01/00:01:0/00:01:0.0", "pnp0/00:01/00:01:0/00:01:0.0", "4");

  // 8250 slots: ttyS1 has no UART (type 0); ttyS2 and ttyS10 have one.
  fake.device("platform/serial8250", "platform", "serial8250");
  fake.device("platform/serial8250/serial8250:0", "serial-base", "ctrl");
  const std::pair<std::string, std::string> slots[] = {{"1", "0"}, {"2", "4"}, {"10", "4"}};
  for (const auto &slot : slots)
  {
    std::string port = "platform/serial8250/serial8250:0/serial8250:0." + slot.first;
    fake.device(port, "serial-base", "port");
    fake.tty("ttyS" + slot.first, port, port, slot.second);
  }

  // A SoC UART with the older layout: the tty's device is the UART itself.
  fake.device("platform/soc/fe201000.serial", "amba", "uart-pl011");
  fake.tty("ttyAMA0", "platform/soc/fe201000.serial", "platform/soc/fe201000.serial", "32");

  // Virtual terminals have no device: not ports.
  fake.tty("tty1", "virtual", "", "");
  fake.tty("ptmx", "virtual", "", "");
  fake.tty("console", "virtual", "", "");

  EXPECT_EQ(listText(fake.root()),
            "/dev/ttyACM0\tcdc_acm\t2e8a:000a\tRaspberry Pi\tPico\tE6614103E7452D2F\t"
            "/dev/serial/by-id/usb-Raspberry_Pi_Pico_E6614103E7452D2F-if00\t1-2:1.0\n"
            "/dev/ttyAMA0\tuart-pl011\t-\t-\t-\t-\t-\t-\n"
            "/dev/ttyS0\tserial\t-\t-\t-\t-\t-\t-\n"
            "/dev/ttyS2\tserial8250\t-\t-\t-\t-\t-\t-\n"
            "/dev/ttyS10\tserial8250\t-\t-\t-\t-\t-\t-\n"
            "/dev/ttyUSB0\tftdi_sio\t0403:6001\tFTDI\tFT232R USB UART\tA50285BI\t"
            "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0\t1-1:1.0\n");
}

TEST(UartListLinux, OddBytesEscapedAndMissingFieldsDashed)
{
  FakeRoot          fake("odd");
  const std::string hub = "pci0000:00/0000:00:14.0/usb1";

  // Strings straight from a device: a tab, a line break, a backslash,
  // UTF-8, trailing blanks; one closing newline is sysfs's own.
  fake.usb(hub + "/1-3", "10c4", "ea60", "Acme\\Labs\t", "Bridge\nv2 \xC3\xA9  ", "0001\x01");
  fake.device(hub + "/1-3/1-3:1.0", "usb", "cp210x");
  fake.device(hub + "/1-3/1-3:1.0/ttyUSB1", "usb-serial", "cp210x");
  fake.tty("ttyUSB1", hub + "/1-3/1-3:1.0/ttyUSB1", hub + "/1-3/1-3:1.0/ttyUSB1", "");

  // An adapter without manufacturer or serial strings, and no by-id link.
  fake.usb(hub + "/1-4", "1a86", "7523", "", "USB Serial", "");
  fake.device(hub + "/1-4/1-4:1.0", "usb", "ch341");
  fake.device(hub + "/1-4/1-4:1.0/ttyUSB2", "usb-serial", "ch341");
  fake.tty("ttyUSB2", hub + "/1-4/1-4:1.0/ttyUSB2", hub + "/1-4/1-4:1.0/ttyUSB2", "");

  // A UART whose device has no driver bound.
  fake.device("platform/3f201000.serial", "platform", "");
  fake.tty("ttyAMA1", "platform/3f201000.serial", "platform/3f201000.serial", "32");

  // A UART in sysfs without its node in /dev (a container's view): no port.
  fake.device("pnp0/00:02", "pnp", "serial");
  fake.tty("ttyS3", "pnp0/00:02", "pnp0/00:02", "4");
  ASSERT_EQ(unlink((fake.root() + "/dev/ttyS3").c_str()), 0);

  // A by-id link to a tty that is not listed leads nowhere.
  fake.link("dev/serial/by-id/usb-gone-if00-port0", "../../ttyUSB9");

  EXPECT_EQ(listText(fake.root()),
            "/dev/ttyAMA1\t-\t-\t-\t-\t-\t-\t-\n"
            "/dev/ttyUSB1\tcp210x\t10c4:ea60\tAcme\\x5CLabs\\x09\tBridge\\x0Av2 \\xC3\\xA9  \t0001\\x01\t-\t1-3:1.0\n"
            "/dev/ttyUSB2\tch341\t1a86:7523\t-\tUSB Serial\t-\t-\t1-4:1.0\n");
}

TEST(UartListLinux, OnlyVirtualTerminalsIsAnEmptyList)
{
  FakeRoot                 fake("virtual");
  std::vector<uart_info_t> list;
  std::string              why;

  fake.tty("tty0", "virtual", "", "");
  fake.tty("ttyprintk", "virtual", "", "");
  EXPECT_TRUE(uartListPortsAt(fake.root().c_str(), &list, &why)) << why;
  EXPECT_TRUE(list.empty());
}

TEST(UartListLinux, NoSysfsIsAFailureThatSaysWhere)
{
  std::string              root = tempDir() + "/empty-root";
  std::vector<uart_info_t> list;
  std::string              why;

  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  EXPECT_FALSE(uartListPortsAt(root.c_str(), &list, &why));
  EXPECT_NE(why.find(root + "/sys/class/tty"), std::string::npos) << why;
}

}  // namespace
