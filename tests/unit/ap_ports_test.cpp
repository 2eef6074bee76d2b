// Order and form of the --list-ports lines, whatever the platform found.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ap_ports.h"

namespace {

TEST(ApPorts, NamesSortWithNumbersByValue)
{
  // In each list, every name sorts before the next.
  const std::vector<std::vector<std::string>> orders = {
    {"COM1", "COM2", "COM9", "COM10", "COM100"},
    {"/dev/ttyACM0", "/dev/ttyACM10", "/dev/ttyS2", "/dev/ttyS10", "/dev/ttyS10a", "/dev/ttyUSB0",
     "/dev/ttyUSB01", "/dev/ttyUSB1"},
  };

  for (const std::vector<std::string> &order : orders)
  {
    for (size_t i = 0; i + 1 < order.size(); i++)
    {
      EXPECT_TRUE(apPortsNameLess(order[i], order[i + 1])) << order[i] << " before " << order[i + 1];
      EXPECT_FALSE(apPortsNameLess(order[i + 1], order[i])) << order[i + 1] << " after " << order[i];
    }
  }
  EXPECT_FALSE(apPortsNameLess("COM3", "COM3"));
}

TEST(ApPorts, EightTabSeparatedFieldsUnknownAsDashLocationLast)
{
  std::vector<uart_info_t> list(2);

  list[0].name     = "COM10";
  list[0].serial   = std::string(1, '\0');  // the escaped text ends at a NUL: nothing left
  list[1].name     = "COM3";
  list[1].driver   = "usbser";
  list[1].vid_pid  = "2341:0043";
  list[1].product  = "Arduino Uno (COM3)";
  list[1].location = "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USBMI(0)";
  EXPECT_EQ(apPortsText(list),
            "COM3\tusbser\t2341:0043\t-\tArduino Uno (COM3)\t-\t-\tPCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USBMI(0)\n"
            "COM10\t-\t-\t-\t-\t-\t-\t-\n");
  EXPECT_EQ(apPortsText({}), "");
}

}  // namespace
