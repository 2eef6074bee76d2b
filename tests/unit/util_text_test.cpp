// Text from a device or a file record, made safe to print.
#include <gtest/gtest.h>

#include <string>

#include "util.h"

static std::string escaped(const std::string &text, size_t text_max, size_t out_size = 256)
{
  std::string out(out_size, '#');
  size_t      len = utilEscapeText(&out[0], out_size, text.data(), text_max);
  EXPECT_EQ(out[len], '\0');
  return out.substr(0, len);
}

TEST(UtilEscapeText, ShowsControlBytesBackslashAndHighBytesAsHex)
{
  struct
  {
    const char *name;
    std::string text;
    std::string shown;
  } cases[] = {
    {"printable text stays", "ZOV-BOOT V1.2 ~!", "ZOV-BOOT V1.2 ~!"},
    {"terminal sequences", "\x1b[2J\x1b]0;x\x07", "\\x1B[2J\\x1B]0;x\\x07"},
    {"line breaks cannot forge lines", "a\r\nfirm update: OK", "a\\x0D\\x0Afirm update: OK"},
    {"the backslash itself", "C:\\fw", "C:\\x5Cfw"},
    {"DEL and bytes above 0x7F", "\x7f\x80\xc3\xa9\xff", "\\x7F\\x80\\xC3\\xA9\\xFF"},
    {"stops at the first NUL", std::string("ab\0\x1b", 4), "ab"},
  };
  for (auto &c : cases)
  {
    EXPECT_EQ(escaped(c.text, c.text.size()), c.shown) << c.name;
  }
}

TEST(UtilEscapeText, ReadsNoMoreThanTheFieldAndFitsTheBuffer)
{
  // A 32-byte field with no NUL: exactly its 32 bytes are shown.
  std::string field = std::string(31, 'v') + "\x01" + "beyond";
  EXPECT_EQ(escaped(field, 32), std::string(31, 'v') + "\\x01");

  // The worst case of a field fits UTIL_ESC_SIZE.
  std::string worst(32, '\xff');
  std::string all;
  for (int i = 0; i < 32; i++)
  {
    all += "\\xFF";
  }
  EXPECT_EQ(escaped(worst, 32, UTIL_ESC_SIZE(32)), all);

  // A short buffer is cut before an escape that would not fit whole.
  EXPECT_EQ(escaped("a\033b", 3, 6), "a\\x1B");
  EXPECT_EQ(escaped("a\033b", 3, 5), "a");
  EXPECT_EQ(escaped("abc", 3, 1), "");
}
