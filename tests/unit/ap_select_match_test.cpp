// Which ports a USB selector names, on the records both platforms' lists
// give: Linux's sysfs locations and Windows' location paths (this test
// runs in the Windows build under Wine too).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ap_addr.h"
#include "ap_select.h"

namespace {

uart_info_t port(const char *name, const char *vid_pid, const char *serial, const char *location)
{
  uart_info_t info;

  info.name     = name;
  info.node     = name;
  info.vid_pid  = vid_pid;
  info.serial   = serial;
  info.location = location;
  return info;
}

std::string found(const char *text, const std::vector<uart_info_t> &list)
{
  ap_addr_t   addr;
  std::string names;

  if (!apAddrParse(text, AP_ADDR_FOR_SERIAL, &addr) || addr.kind != AP_ADDR_USB)
  {
    return "not a selector";
  }
  for (const uart_info_t &p : apSelectFind(addr.usb, list))
  {
    names += (names.empty() ? "" : " ") + p.name;
  }
  return names;
}

TEST(SelectMatch, WindowsLocationPathsNameTheirSocketAndItsInterfaces)
{
  const std::vector<uart_info_t> list = {
    port("COM3", "2e8a:000a", "E66A", "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USBMI(0)"),
    port("COM4", "0403:6001", "", "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(3)"),  // behind a hub in USB(2)
    port("COM10", "0403:6001", "", "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(4)"),
    port("COM1", "", "", ""),  // a UART: nothing to name it by
  };
  const std::pair<const char *, const char *> cases[] = {
    {"usb-port:PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)", "COM3"},
    {"usb-port:PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USBMI(0)", "COM3"},
    {"usb-port:PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(3)", "COM4"},
    {"usb-port:PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(4)", "COM10"},
    {"usb-port:PCIROOT(0)#PCI(1400)#USBROOT(0)#USB", ""},
    {"usb:0403:6001", "COM4 COM10"},  // several, in name order
    {"usb:E66A", "COM3"},
    {"usb:2e8a:000a:E66A", "COM3"},
    {"usb:2e8a:000a:E66B", ""},
    {"COM3", "not a selector"},
  };
  for (const auto &c : cases)
  {
    EXPECT_EQ(found(c.first, list), c.second) << c.first;
  }
}

TEST(SelectMatch, UdpTakesNoSelector)
{
  ap_addr_t addr;

  // With -m udp, "usb:6000" is the host usb at port 6000, as it always was.
  ASSERT_TRUE(apAddrParse("usb:6000", AP_ADDR_FOR_UDP, &addr));
  EXPECT_EQ(addr.kind, AP_ADDR_NAME);
  EXPECT_EQ(addr.port, 6000);
  ASSERT_TRUE(apAddrParse("usb:6000", AP_ADDR_FOR_AUDIO, &addr));
  EXPECT_EQ(addr.kind, AP_ADDR_USB);
  EXPECT_STREQ(addr.usb.serial, "6000");
}

}  // namespace
