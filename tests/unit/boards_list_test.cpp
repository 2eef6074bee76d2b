// The list of --boards: which transport each item takes, what counts as the
// same board named twice, and the file names its log and report get.
#include <gtest/gtest.h>

#include <string.h>

#include "boards_def.h"

namespace {

bool fakeLookup(const char *p_name, uint8_t ip[4], char *p_why, size_t why_len)
{
  if (strcmp(p_name, "board7") == 0)
  {
    ip[0] = 10, ip[1] = 1, ip[2] = 2, ip[3] = 3;
    return true;
  }
  snprintf(p_why, why_len, "unknown");
  return false;
}

class BoardsList : public ::testing::Test
{
 protected:
  void SetUp() override { apAddrSetLookup(fakeLookup); }
  // Takes fakeLookup off again, so that it does not stay set for tests outside this fixture.
  void TearDown() override { apAddrSetLookup(nullptr); }
};

struct taken_case_t
{
  const char              *list;
  bool                     is_udp;
  std::vector<std::string> names;  // "scan" for the scan's place; "/" prefix: a serial port
};

TEST_F(BoardsList, EachItemTakesItsTransport)
{
  const taken_case_t cases[] = {
    {"127.0.0.1:4000", false, {"127.0.0.1:4000"}},
    // Without :PORT an address is the board's port 5000.
    {"192.168.0.10", false, {"192.168.0.10:5000"}},
    {" 10.0.0.1 , 10.0.0.2:6000\t", false, {"10.0.0.1:5000", "10.0.0.2:6000"}},
    {"scan", false, {"scan"}},
    {"scan,10.0.0.9", true, {"scan", "10.0.0.9:5000"}},
    // Host names with -m udp only, looked up once.
    {"board7,board7:6000", true, {"10.1.2.3:5000", "10.1.2.3:6000"}},
  };
  for (const taken_case_t &c : cases)
  {
    std::vector<boards_item_t> items;
    SCOPED_TRACE(c.list);
    ASSERT_TRUE(boardsListParse(c.list, c.is_udp, false, &items));
    // Must stop the test on a mismatch, since the loop below indexes c.names by the position in
    // items.
    ASSERT_EQ(items.size(), c.names.size());
    for (size_t i = 0; i < items.size(); i++)
    {
      if (c.names[i] == "scan")
      {
        EXPECT_TRUE(items[i].is_scan);
        continue;
      }
      EXPECT_FALSE(items[i].is_scan);
      EXPECT_EQ(items[i].link, BOARDS_LINK_UDP);
      EXPECT_EQ(items[i].name, c.names[i]);
      EXPECT_EQ(items[i].key, c.names[i]);
    }
  }
}

// One list may mix transports: without -m udp an address still becomes a UDP item, while the other
// names become serial ports.
TEST_F(BoardsList, SerialItemsWithoutUdp)
{
  std::vector<boards_item_t> items;

  ASSERT_TRUE(boardsListParse("ttyUSB0,COM3,10.0.0.1", false, false, &items));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].link, BOARDS_LINK_SERIAL);
  EXPECT_EQ(items[1].link, BOARDS_LINK_SERIAL);
  EXPECT_EQ(items[2].link, BOARDS_LINK_UDP);
  // Only containment is checked, which leaves room for a prefix such as /dev/ before the name.
  EXPECT_NE(items[0].name.find("ttyUSB0"), std::string::npos);
}

struct refused_case_t
{
  const char *list;
  bool        is_udp;
  const char *why;
};

TEST_F(BoardsList, ItemsThatNameNoOneBoardAreRefused)
{
  // A comma at the end counts as an empty item, like two in a row. The flag decides some cases:
  // board7 is refused without -m udp although fakeLookup knows it, and nosuchboard gets as far as
  // the lookup and fails there.
  const refused_case_t cases[] = {
    {"", false, "\"\" not taken: empty"},
    {"10.0.0.1,,10.0.0.2", false, "\"\" not taken: empty"},
    {"10.0.0.1,", false, "\"\" not taken: empty"},
    {"255.255.255.255", false, "a broadcast names no one board"},
    {"udp", true, "a broadcast names no one board"},
    {"192.168.0.300", false, "above 255"},
    {"10.0.0.1:0", false, "outside 1 to 65535"},
    {"board7:6000", false, "host names are taken with -m udp only"},
    {"/dev/ttyUSB0", true, "neither an IPv4 address nor a host name"},
    {"nosuchboard", true, "host name not found"},
  };
  for (const refused_case_t &c : cases)
  {
    std::vector<boards_item_t> items;
    SCOPED_TRACE(c.list);
    // GoogleTest allows one stderr capture at a time, so each case must fetch its text before the
    // next one starts.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(boardsListParse(c.list, c.is_udp, false, &items));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.why), std::string::npos) << err;
  }
}

struct twice_case_t
{
  const char *list;
  bool        is_twice;
};

TEST_F(BoardsList, OneBoardNamedTwice)
{
  const twice_case_t cases[] = {
    {"127.0.0.1,127.0.0.1:5000", true},
    {"127.0.0.1:5000,127.0.0.1:5001", false},
    {"scan,scan", true},
    {"scan,10.0.0.1", false},
    {"ttyS0,ttyS1", false},
    {"ttyS0,10.0.0.1,ttyS0", true},
  };
  for (const twice_case_t &c : cases)
  {
    std::vector<boards_item_t> items;
    SCOPED_TRACE(c.list);
    ASSERT_TRUE(boardsListParse(c.list, false, false, &items));
    testing::internal::CaptureStderr();
    // The check returns true when no board repeats, hence the negation. Parsing alone accepts
    // repeats, as the assertion above requires.
    EXPECT_EQ(boardsListCheckTwice(items), !c.is_twice);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("is named twice") != std::string::npos, c.is_twice) << err;
  }
}

// A board a scan finds is the board the list names by address.
TEST_F(BoardsList, ScanFindsABoardTheListNames)
{
  std::vector<boards_item_t> items;
  scan_board_t               found = {{10, 0, 0, 1}, 5000};

  ASSERT_TRUE(boardsListParse("10.0.0.1", false, false, &items));
  items.push_back(boardsListFromScan(found));
  EXPECT_EQ(items.back().name, "10.0.0.1:5000");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(boardsListCheckTwice(items));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("10.0.0.1:5000 is named twice (\"10.0.0.1\" and \"scan\")"), std::string::npos) << err;
}

TEST(BoardsListNames, SafeFileNames)
{
  // Leading separators and dots vanish, and other unfit bytes become one underscore each: the two
  // bytes of the accented letter and the space give the three in "caf___board". A device name is
  // recognized before the extension, so LPT1.x becomes LPT1_.x, but COM10 is left alone. When
  // nothing remains, the name is "board".
  const std::pair<const char *, const char *> cases[] = {
    {"/dev/ttyUSB0", "dev_ttyUSB0"},
    {"192.168.0.10:5000", "192.168.0.10_5000"},
    {"/dev/serial/by-id/usb-FTDI_A1-if00", "dev_serial_by-id_usb-FTDI_A1-if00"},
    {"../../etc/passwd", "etc_passwd"},
    {"\\\\.\\COM12", "COM12"},
    // Names that open a device in every folder on Windows.
    {"COM3", "COM3_"},
    {"com3", "com3_"},
    {"nul", "nul_"},
    {"LPT1.x", "LPT1_.x"},
    {"COM10", "COM10"},
    {"caf\xC3\xA9 board", "caf___board"},
    {"///", "board"},
  };
  for (const auto &c : cases)
  {
    EXPECT_EQ(boardsListSafeName(c.first), c.second) << c.first;
  }
}

// Names that come out alike get a number; letter case does not tell files
// apart on Windows; "boards" is boards.json's.
TEST(BoardsListNames, FileNamesAreUnique)
{
  std::vector<boards_item_t> items(5);
  // The first two both reduce to dev_a_b, so the second gets -2. The third differs only in case
  // and gets -3, keeping its capitals. The last is already dev_a_b-2, a name handed out before it,
  // so it gets a number of its own.
  const char                *names[] = {"/dev/a:b", "/dev/a_b", "/dev/A_B", "boards", "/dev/a_b-2"};
  for (size_t i = 0; i < items.size(); i++)
  {
    items[i].name = names[i];
  }
  boardsListNameFiles(&items);
  EXPECT_EQ(items[0].file, "dev_a_b");
  EXPECT_EQ(items[1].file, "dev_a_b-2");
  EXPECT_EQ(items[2].file, "dev_A_B-3");
  EXPECT_EQ(items[3].file, "boards-2");
  EXPECT_EQ(items[4].file, "dev_a_b-2-2");
}

}  // namespace
