// The COM channel's Windows side without a port behind it: device paths,
// and opens that fail without a line on standard output.

#include <gtest/gtest.h>

#include <string>

#include "capture.h"
#include "uart.h"
#include "uart_port.h"

namespace {

TEST(Win32Uart, PortNamesBecomeDevicePaths)
{
  char path[256];

  ASSERT_TRUE(uartPortMakePath(path, sizeof(path), "COM3"));
  EXPECT_STREQ(path, "\\\\.\\COM3");
  ASSERT_TRUE(uartPortMakePath(path, sizeof(path), "COM17"));
  EXPECT_STREQ(path, "\\\\.\\COM17");

  // Four bytes of prefix and the terminator: 251 characters fit, 252 do not.
  EXPECT_TRUE(uartPortMakePath(path, sizeof(path), std::string(251, 'C').c_str()));
  EXPECT_FALSE(uartPortMakePath(path, sizeof(path), std::string(252, 'C').c_str()));

  uartInit();
  uartSetPortName(1, (char *)"COM4");
  EXPECT_STREQ(uartGetPortName(1), "\\\\.\\COM4");
}

TEST(Win32Uart, FailedOpensPrintNothingOnStandardOutput)
{
  // No device path yet, then a port that does not exist.
  struct
  {
    const char *name;
  } cases[] = {{nullptr}, {"COM249"}, {"NO_SUCH_PORT"}};
  for (const auto &c : cases)
  {
    uartInit();
    if (c.name != nullptr)
    {
      uartSetPortName(1, (char *)c.name);
    }
    bool        opened = true;
    std::string out    = captureStdout([&]() { opened = uartOpen(1, 115200); });
    EXPECT_FALSE(opened) << (c.name ? c.name : "no name");
    EXPECT_EQ(out, "") << (c.name ? c.name : "no name");
    EXPECT_FALSE(uartIsOpen(1));
    EXPECT_EQ(uartAvailable(1), 0u);
    EXPECT_EQ(uartWrite(1, (uint8_t *)"x", 1), 0u);
  }
}

TEST(Win32Uart, ErrorTextsAreSystemMessagesWithoutLineBreak)
{
  std::string text = uartPortErrorText(2);  // ERROR_FILE_NOT_FOUND
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

}  // namespace
