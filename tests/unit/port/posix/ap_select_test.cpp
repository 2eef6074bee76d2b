// Ports named by what they are, found in a fake Linux port list: a station
// with two boards of one kind with serial numbers, two identical adapters
// without any in two sockets, and a two-port adapter.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "ap_addr.h"
#include "ap_select.h"
#include "fake_sysfs.h"
#include "port/posix/uart_list_linux.h"

namespace {

class SelectTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    static int n = 0;
    fake_        = new FakeRoot("select-" + std::to_string(getpid()) + "-" + std::to_string(n++));
    fakeUsbPort(fake_, "ttyACM0", "1-1", "1.0", "2e8a", "000a", "E661A");
    fakeUsbPort(fake_, "ttyACM1", "1-2", "1.0", "2e8a", "000a", "E661B");
    // Two adapters without serial numbers, one behind a hub in socket 1-3.
    fakeUsbPort(fake_, "ttyUSB0", "1-3", "1.0", "1a86", "7523", "");
    fakeUsbPort(fake_, "ttyUSB1", "1-3.1", "1.0", "1a86", "7523", "");
    // A two-port adapter: one socket, two interfaces.
    fakeUsbPort(fake_, "ttyUSB2", "1-4", "1.0", "0403", "6010", "FT2X");
    fakeUsbPort(fake_, "ttyUSB3", "1-4", "1.1", "0403", "6010", "FT2X");
    std::string why;
    ASSERT_TRUE(uartListPortsAt(fake_->root().c_str(), &list_, &why)) << why;
  }
  void TearDown() override { delete fake_; }

  // The names of the ports text selects, joined by blanks; "refused: why"
  // when the text is no selector.
  std::string names(const char *p_text)
  {
    ap_addr_t   addr;
    std::string out;

    if (!apAddrParse(p_text, AP_ADDR_FOR_SERIAL, &addr))
    {
      return std::string("refused: ") + addr.why;
    }
    EXPECT_EQ(addr.kind, AP_ADDR_USB) << p_text;
    for (const uart_info_t &port : apSelectFind(addr.usb, list_))
    {
      out += (out.empty() ? "" : " ") + port.name;
    }
    return out;
  }

  FakeRoot                *fake_ = nullptr;
  std::vector<uart_info_t> list_;
};

TEST_F(SelectTest, EachFormFindsOneNoneOrSeveral)
{
  const std::pair<const char *, const char *> cases[] = {
    // One.
    {"usb:E661B", "/dev/ttyACM1"},
    {"usb:2e8a:000a:E661A", "/dev/ttyACM0"},
    {"usb:2E8A:000A:E661A", "/dev/ttyACM0"},  // ids in any case
    {"usb-port:1-3", "/dev/ttyUSB0"},         // not the one behind the hub in it
    {"usb-port:1-3.1", "/dev/ttyUSB1"},
    {"usb-port:1-4:1.1", "/dev/ttyUSB3"},
    {"usb:7523", ""},  // a serial number, which none has
    // None.
    {"usb:e661a", ""},  // serial numbers are exact
    {"usb:2e8a:000b", ""},
    {"usb:1a86:7523:", "refused: no serial number after usb:VID:PID: (printable, without blanks)"},
    {"usb-port:1", ""},
    {"usb-port:1-", ""},
    {"usb-port:1-4:1", ""},
    // Several.
    {"usb:2e8a:000a", "/dev/ttyACM0 /dev/ttyACM1"},
    {"usb:1a86:7523", "/dev/ttyUSB0 /dev/ttyUSB1"},
    {"usb:FT2X", "/dev/ttyUSB2 /dev/ttyUSB3"},
    {"usb-port:1-4", "/dev/ttyUSB2 /dev/ttyUSB3"},
    // Not selectors of anything.
    {"usb:", "refused: no serial number after usb: (printable, without blanks)"},
    {"usb-port:", "refused: no location after usb-port: (printable, without blanks: --list-ports's last field)"},
    {"usb:A B", "refused: no serial number after usb: (printable, without blanks)"},
  };

  for (const auto &c : cases)
  {
    EXPECT_EQ(names(c.first), c.second) << c.first;
  }
}

TEST_F(SelectTest, OnlyUsbPortsAreNamedSo)
{
  // A UART has no ids, serial number or socket: no selector reaches it,
  // not even a record whose texts are empty (which no text parses to).
  fake_->device("pnp0/00:01", "pnp", "serial");
  fake_->tty("ttyS0", "pnp0/00:01", "pnp0/00:01", "4");
  list_.clear();
  std::string why;
  ASSERT_TRUE(uartListPortsAt(fake_->root().c_str(), &list_, &why)) << why;
  ASSERT_EQ(list_.size(), 7u);
  const ap_addr_usb_t empty[] = {{AP_ADDR_USB_SERIAL, "", "", ""}, {AP_ADDR_USB_PORT, "", "", ""}};
  for (const ap_addr_usb_t &usb : empty)
  {
    for (const uart_info_t &port : apSelectFind(usb, list_))
    {
      EXPECT_NE(port.name, "/dev/ttyS0");
    }
  }
}

TEST_F(SelectTest, ResolveTakesOnlyOneMatchAndNamesItsNode)
{
  ASSERT_EQ(setenv(UART_LIST_ROOT_ENV, fake_->root().c_str(), 1), 0);
  const std::pair<const char *, bool> cases[] = {
    {"usb:E661A", true}, {"usb:nope", false}, {"usb:2e8a:000a", false}, {"usb-port:1-3.1", true}};
  for (const auto &c : cases)
  {
    ap_addr_t   addr;
    uart_info_t found;

    ASSERT_TRUE(apAddrParse(c.first, AP_ADDR_FOR_SERIAL, &addr)) << c.first;
    EXPECT_EQ(apSelectResolve(&addr, "-p", c.first, &found), c.second) << c.first;
    if (c.second)
    {
      EXPECT_EQ(addr.kind, AP_ADDR_SERIAL) << c.first;
      EXPECT_EQ(std::string(addr.path), fake_->root() + found.name) << "the fake tree's node, not the host's";
    }
    else
    {
      EXPECT_EQ(addr.kind, AP_ADDR_USB) << c.first << ": left unresolved";
    }
  }
  unsetenv(UART_LIST_ROOT_ENV);
}

}  // namespace
