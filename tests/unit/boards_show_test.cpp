// A board's name in a status column: cut from the left behind "...", so the
// end that tells boards apart stays, never wider than its column, and never
// split inside a character.
#include <gtest/gtest.h>

#include "boards_def.h"

namespace {

struct fit_case_t
{
  const char *name;
  size_t      width;
  const char *shown;
};

TEST(BoardsShow, NamesCutFromTheLeft)
{
  const fit_case_t cases[] = {
    {"/dev/ttyUSB0", 12, "/dev/ttyUSB0"},  // fits exactly
    {"/dev/ttyUSB0", 40, "/dev/ttyUSB0"},
    {"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", 21, "...50285BI-if00-port0"},
    {"192.168.100.200:5000", 11, "...200:5000"},
    {"/dev/ttyUSB0", 3, "SB0"},  // no room for the dots
    {"/dev/ttyUSB0", 0, ""},
    // Two columns of UTF-8 text are two characters, whatever their bytes.
    {"/dev/serial/by-id/usb-G\xC3\xA9r\xC3\xA4t-if00", 10, "...\xC3\xA4t-if00"},
  };

  for (const fit_case_t &c : cases)
  {
    SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(c.width));
    EXPECT_EQ(boardsShowFit(c.name, c.width), c.shown);
  }
}

}  // namespace
