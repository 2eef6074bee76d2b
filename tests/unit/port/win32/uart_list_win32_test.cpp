// Windows device ids as the port list reads them.

#include <gtest/gtest.h>

#include "port/win32/uart_list_win32.h"

namespace {

// Both numbers must be present and full length, or the result is an empty string: VID_04 is too
// short and a lone VID_0403 lacks its product. Letter case in the id doesn't matter, and the
// result is lower case, so VID_2E8A&PID_000A gives 2e8a:000a.
TEST(UartListWin32, VidPidFromHardwareAndInstanceIds)
{
  const std::pair<const char *, const char *> cases[] = {
    {"USB\\VID_0403&PID_6001&REV_0600", "0403:6001"},
    {"FTDIBUS\\COMPORT&VID_0403&PID_6015", "0403:6015"},
    {"USB\\VID_2E8A&PID_000A&MI_00\\6&1A2B3C4D&0&0000", "2e8a:000a"},
    {"usb\\vid_10c4&pid_ea60", "10c4:ea60"},
    {"ACPI\\PNP0501\\1", ""},
    {"USB\\VID_0403", ""},
    {"USB\\VID_04&PID_6001", ""},
    {"", ""},
  };

  for (const auto &c : cases)
  {
    EXPECT_EQ(uartListWinVidPid(c.first), c.second) << c.first;
  }
}

TEST(UartListWin32, SerialOnlyFromAUsbDevicesOwnInstanceId)
{
  struct
  {
    const char *id;
    // An MI_00 part marks one interface of a device, so that row expects false although it starts
    // with USB.
    bool        is_device;
    const char *serial;
  } cases[] = {
    {"USB\\VID_0403&PID_6001\\A50285BI", true, "A50285BI"},
    {"USB\\VID_1A86&PID_7523\\5&2B4C3E7F&0&2", true, ""},            // no serial: Windows made one up
    {"USB\\VID_2E8A&PID_000A&MI_00\\6&1A2B3C4D&0&0000", false, ""},  // an interface
    {"FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000", false, ""},       // the adapter driver's own node
    {"USB\\ROOT_HUB30\\4&1D2E3F4A&0&0", true, ""},
    {"ACPI\\PNP0501", false, ""},
  };

  for (const auto &c : cases)
  {
    EXPECT_EQ(uartListWinIsUsbDevice(c.id), c.is_device) << c.id;
    // Rows with is_device false never reach the serial check; their empty serial is only a filler.
    if (c.is_device)
    {
      EXPECT_EQ(uartListWinSerial(c.id), c.serial) << c.id;
    }
  }
}

}  // namespace
