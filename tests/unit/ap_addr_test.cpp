// What a -p text means, for -m udp and for -m audio: the reading of the text
// alone as a table, then the steps that ask the system (a host name lookup,
// the broadcast addresses of the interfaces).
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "ap_addr.h"

namespace {

// One input with its expected outcome. ParseTable compares ip only for BROADCAST, BOARD and NAME,
// so rows that expect SERIAL or REFUSED leave it null.
struct addr_case_t
{
  const char    *text;  // nullptr: no -p
  ap_addr_use_t  use;
  ap_addr_kind_t kind;
  const char    *ip;    // BROADCAST and BOARD: "A.B.C.D"; NAME: the name
  int            port;  // 0: not checked
  const char    *why;   // REFUSED: a part of the reason
};

const ap_addr_use_t U = AP_ADDR_FOR_UDP;
const ap_addr_use_t A = AP_ADDR_FOR_AUDIO;

// The same text can mean different things for the two uses: an empty text is a serial port for
// audio but refused for udp, and "1.2.3.4.5" likewise. A text that begins with "udp" gives the
// broadcast default whatever follows, so "udp:6000" still expects port 5000. In "2OO" the last two
// characters are letters, not zeros. The port of twenty nines is larger than a 64-bit integer can
// hold, so that row checks that an overflow is refused and does not wrap into the valid range.
const addr_case_t addr_cases[] = {
  // The broadcast default.
  {nullptr, U, AP_ADDR_BROADCAST, "255.255.255.255", 5000, nullptr},
  {nullptr, A, AP_ADDR_BROADCAST, "255.255.255.255", 5000, nullptr},
  {"udp", U, AP_ADDR_BROADCAST, "255.255.255.255", 5000, nullptr},
  {"udp2", A, AP_ADDR_BROADCAST, "255.255.255.255", 5000, nullptr},
  {"udp:6000", U, AP_ADDR_BROADCAST, "255.255.255.255", 5000, nullptr},
  {"255.255.255.255", U, AP_ADDR_BROADCAST, "255.255.255.255", 5000, nullptr},
  {"255.255.255.255:6000", U, AP_ADDR_BROADCAST, "255.255.255.255", 6000, nullptr},
  // One board.
  {"192.168.0.10", U, AP_ADDR_BOARD, "192.168.0.10", 5000, nullptr},
  {"0.0.0.0", U, AP_ADDR_BOARD, "0.0.0.0", 5000, nullptr},
  {"10.0.0.9:1", U, AP_ADDR_BOARD, "10.0.0.9", 1, nullptr},
  {"10.0.0.9:65535", U, AP_ADDR_BOARD, "10.0.0.9", 65535, nullptr},
  {"127.0.0.1:40123", A, AP_ADDR_BOARD, "127.0.0.1", 40123, nullptr},
  {"200.201.250.255", A, AP_ADDR_BOARD, "200.201.250.255", 5000, nullptr},
  // Host names: for -m udp only, looked up later.
  {"board7", U, AP_ADDR_NAME, "board7", 5000, nullptr},
  {"localhost:40123", U, AP_ADDR_NAME, "localhost", 40123, nullptr},
  {"line-3.example.net", U, AP_ADDR_NAME, "line-3.example.net", 5000, nullptr},
  {"3com.example", U, AP_ADDR_NAME, "3com.example", 5000, nullptr},
  {"board7:5000", A, AP_ADDR_REFUSED, nullptr, 0, "-m udp only"},
  {"a.b.c.d", A, AP_ADDR_REFUSED, nullptr, 0, "-m udp only"},
  // Serial ports for -m audio: neither three dots nor ":PORT".
  {"/dev/ttyUSB0", A, AP_ADDR_SERIAL, nullptr, 0, nullptr},
  {"ttyACM0", A, AP_ADDR_SERIAL, nullptr, 0, nullptr},
  {"10.0.0", A, AP_ADDR_SERIAL, nullptr, 0, nullptr},
  {"1.2.3.4.5", A, AP_ADDR_SERIAL, nullptr, 0, nullptr},
  {"COM3:", A, AP_ADDR_SERIAL, nullptr, 0, nullptr},
  {"", A, AP_ADDR_SERIAL, nullptr, 0, nullptr},
  // Mistyped addresses: refused for both jobs.
  {"192.168.0.300", U, AP_ADDR_REFUSED, nullptr, 0, "300 is above 255"},
  {"192.168.0.300", A, AP_ADDR_REFUSED, nullptr, 0, "300 is above 255"},
  {"192.168.0.1000", U, AP_ADDR_REFUSED, nullptr, 0, "1000 is above 255"},
  {"192.168.1.2OO", U, AP_ADDR_REFUSED, nullptr, 0, "2OO is not a decimal number"},
  {"192.168.1.2OO", A, AP_ADDR_REFUSED, nullptr, 0, "2OO is not a decimal number"},
  {"192.168.01.2", U, AP_ADDR_REFUSED, nullptr, 0, "01 has a leading zero"},
  {"1.2.3.4a", U, AP_ADDR_REFUSED, nullptr, 0, "4a is not a decimal number"},
  {"1.2..4", A, AP_ADDR_REFUSED, nullptr, 0, "missing"},
  {"10.1", U, AP_ADDR_REFUSED, nullptr, 0, "four numbers"},
  {"127.1", U, AP_ADDR_REFUSED, nullptr, 0, "four numbers"},
  {"2130706433", U, AP_ADDR_REFUSED, nullptr, 0, "four numbers"},
  {"0x7f000001", U, AP_ADDR_REFUSED, nullptr, 0, "four numbers"},
  {"0x7f.0.0.1", U, AP_ADDR_REFUSED, nullptr, 0, "0x7f is not a decimal number"},
  {"1.2.3.4.5", U, AP_ADDR_REFUSED, nullptr, 0, "four numbers"},
  {"10.0.0.9:70000", U, AP_ADDR_REFUSED, nullptr, 0, "70000 is outside 1 to 65535"},
  {"10.0.0.9:70000", A, AP_ADDR_REFUSED, nullptr, 0, "70000 is outside 1 to 65535"},
  {"10.0.0.9:0", U, AP_ADDR_REFUSED, nullptr, 0, "0 is outside 1 to 65535"},
  {"10.0.0.9:0", A, AP_ADDR_REFUSED, nullptr, 0, "0 is outside 1 to 65535"},
  {"10.0.0.9:99999999999999999999", U, AP_ADDR_REFUSED, nullptr, 0, "outside 1 to 65535"},
  {"10.0.0.9:080", U, AP_ADDR_REFUSED, nullptr, 0, "leading zero"},
  {"10.0.0.9:", U, AP_ADDR_REFUSED, nullptr, 0, "no port"},
  {"10.0.0.9:", A, AP_ADDR_REFUSED, nullptr, 0, "no port"},
  {"10.0.0.9:50a", U, AP_ADDR_REFUSED, nullptr, 0, "not a decimal number"},
  {":5000", U, AP_ADDR_REFUSED, nullptr, 0, "no address"},
  {":5000", A, AP_ADDR_REFUSED, nullptr, 0, "no address"},
  {"", U, AP_ADDR_REFUSED, nullptr, 0, "empty"},
  {"10:10:10:10", U, AP_ADDR_REFUSED, nullptr, 0, "write dots, as in 10.10.10.10"},
  {"10:10:10:10", A, AP_ADDR_REFUSED, nullptr, 0, "write dots, as in 10.10.10.10"},
  {"::1", U, AP_ADDR_REFUSED, nullptr, 0, "more than one ':'"},
  {"/dev/ttyUSB0", U, AP_ADDR_REFUSED, nullptr, 0, "neither an IPv4 address nor a host name"},
  {"COM3", U, AP_ADDR_NAME, "COM3", 5000, nullptr},
  {"bad_name", U, AP_ADDR_REFUSED, nullptr, 0, "neither"},
  {"-board", U, AP_ADDR_REFUSED, nullptr, 0, "neither"},
  {"board.", U, AP_ADDR_REFUSED, nullptr, 0, "neither"},
  {"board name", U, AP_ADDR_REFUSED, nullptr, 0, "neither"},
};

std::string caseName(const addr_case_t &c)
{
  // Names the use as well as the text, because several texts appear once for each use. The null
  // check is needed since a std::string cannot be built from a null pointer.
  return std::string(c.use == U ? "udp " : "audio ") + (c.text != nullptr ? "\"" + std::string(c.text) + "\"" : "(no -p)");
}

TEST(ApAddr, ParseTable)
{
  for (const addr_case_t &c : addr_cases)
  {
    // Adds the row's name to each failure message inside this pass of the loop.
    SCOPED_TRACE(caseName(c));
    ap_addr_t addr;
    // With a non-zero fill, a field that apAddrParse leaves unset shows up as garbage and not as a
    // believable zero.
    memset(&addr, 0x5A, sizeof(addr));

    bool ok = apAddrParse(c.text, c.use, &addr);

    // The return value and the kind must agree: false goes with REFUSED and with no other kind.
    EXPECT_EQ(ok, c.kind != AP_ADDR_REFUSED);
    // The checks below depend on the kind, so a mismatch stops the test here, and the rows after
    // it are not run.
    ASSERT_EQ(addr.kind, c.kind) << addr.why;
    if (c.kind == AP_ADDR_BROADCAST || c.kind == AP_ADDR_BOARD)
    {
      char ip[16];
      apAddrIpText(&addr, ip, sizeof(ip));
      EXPECT_STREQ(ip, c.ip);
    }
    if (c.kind == AP_ADDR_NAME)
    {
      EXPECT_STREQ(addr.name, c.ip);
    }
    if (c.port != 0)
    {
      EXPECT_EQ(addr.port, c.port);
      // Port 5000 doubles as the sign that the text gave no port. This works only because the
      // table has no accepted row that spells out ":5000"; such a row needs its own expectation.
      EXPECT_EQ(addr.has_port, c.port != 5000);
    }
    if (c.why != nullptr)
    {
      // Only a part of the reason is compared, so the wording around it may change without
      // touching the table.
      EXPECT_NE(strstr(addr.why, c.why), nullptr) << addr.why;
    }
  }
}

TEST(ApAddr, UdpWordOnlyForTheWordAndNoText)
{
  ap_addr_t addr;

  // "udpx" counts as the word too, since the start of the text decides. The numeric broadcast
  // address below gives the same kind without setting the flag.
  ASSERT_TRUE(apAddrParse("udpx", U, &addr));
  EXPECT_TRUE(addr.is_udp_word);
  ASSERT_TRUE(apAddrParse(nullptr, A, &addr));
  EXPECT_TRUE(addr.is_udp_word);
  ASSERT_TRUE(apAddrParse("255.255.255.255", U, &addr));
  EXPECT_FALSE(addr.is_udp_word);
}

TEST(ApAddr, HostNameLengthLimits)
{
  std::string label63(63, 'a'), label64(64, 'a');
  // Three labels of 63, three dots and a last label of 61 make 189 + 3 + 61 = 253 characters, the
  // longest name accepted.
  std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ap_addr_t   addr;

  ASSERT_EQ(name253.size(), 253u);
  EXPECT_TRUE(apAddrParse(label63.c_str(), U, &addr));
  EXPECT_FALSE(apAddrParse(label64.c_str(), U, &addr));
  ASSERT_TRUE(apAddrParse(name253.c_str(), U, &addr)) << addr.why;
  EXPECT_EQ(std::string(addr.name), name253);
  // The extra letter makes the last label 62 long, which is still allowed, so only the total of
  // 254 can cause the refusal.
  EXPECT_FALSE(apAddrParse((name253 + "b").c_str(), U, &addr));
  EXPECT_FALSE(apAddrParse(std::string(400, 'c').c_str(), U, &addr));
}

// The lookup a test stands in for the resolver, so no query leaves the machine.
bool fakeLookup(const char *p_name, uint8_t ip[4], char *p_why, size_t why_len)
{
  if (strcmp(p_name, "board7") == 0)
  {
    ip[0] = 10, ip[1] = 0, ip[2] = 0, ip[3] = 7;
    return true;
  }
  if (strcmp(p_name, "everyone") == 0)
  {
    memset(ip, 255, 4);
    return true;
  }
  // This text must come back inside the brackets of the reason checked for "board8".
  snprintf(p_why, why_len, "no such name");
  return false;
}

class ApAddrResolve : public ::testing::Test
{
 protected:
  void TearDown() override { apAddrSetLookup(nullptr); }
};

TEST_F(ApAddrResolve, NameBecomesTheBoardItNamesOnce)
{
  ap_addr_t addr;
  char      ip[16];

  apAddrSetLookup(fakeLookup);
  ASSERT_TRUE(apAddrClassify("board7:6001", U, &addr)) << addr.why;
  EXPECT_EQ(addr.kind, AP_ADDR_BOARD);
  apAddrIpText(&addr, ip, sizeof(ip));
  EXPECT_STREQ(ip, "10.0.0.7");
  EXPECT_EQ(addr.port, 6001);
  EXPECT_TRUE(addr.has_port);
  EXPECT_STREQ(addr.name, "board7");

  // Resolving a decided record again changes nothing.
  ASSERT_TRUE(apAddrResolve(&addr));
  EXPECT_EQ(addr.kind, AP_ADDR_BOARD);

  ASSERT_TRUE(apAddrClassify("everyone", U, &addr));
  EXPECT_EQ(addr.kind, AP_ADDR_BROADCAST);

  // fakeLookup does not know this name, so the record must turn into REFUSED and carry the
  // lookup's own reason.
  EXPECT_FALSE(apAddrClassify("board8", U, &addr));
  EXPECT_EQ(addr.kind, AP_ADDR_REFUSED);
  EXPECT_NE(strstr(addr.why, "host name not found (no such name)"), nullptr) << addr.why;
}

TEST_F(ApAddrResolve, NumbersAndSerialPortsAreNeverLookedUp)
{
  ap_addr_t addr;

  // Any call marks the test as failed, whatever the classification then returns. The lambda
  // captures nothing, which lets it convert to a plain function pointer.
  apAddrSetLookup([](const char *, uint8_t *, char *, size_t) -> bool {
    ADD_FAILURE() << "looked up";
    return false;
  });
  // The two mistyped addresses must be refused from the text alone. Passing them on as names could
  // let a resolver accept them, as many read "127.1" as 127.0.0.1.
  EXPECT_FALSE(apAddrClassify("192.168.1.2OO", U, &addr));
  EXPECT_FALSE(apAddrClassify("127.1", U, &addr));
  EXPECT_TRUE(apAddrClassify("127.0.0.1:9", U, &addr));
  EXPECT_TRUE(apAddrClassify("ttyUSB0", A, &addr));
  // For audio a host name is refused before the lookup, even one that the system could resolve.
  EXPECT_FALSE(apAddrClassify("localhost:5000", A, &addr));
}

// The only name this test asks the system for: it stays on the machine.
TEST(ApAddrSystem, LocalhostResolvesToLoopback)
{
  ap_addr_t addr;
  char      ip[16];

  ASSERT_TRUE(apAddrClassify("localhost:40123", U, &addr)) << addr.why;
  EXPECT_EQ(addr.kind, AP_ADDR_BOARD);
  apAddrIpText(&addr, ip, sizeof(ip));
  // rfind with position 0 matches only at the start of the text, so any 127.x.y.z address passes.
  EXPECT_EQ(std::string(ip).rfind("127.", 0), 0u) << ip;
  EXPECT_EQ(addr.port, 40123);
}

TEST(ApAddrSystem, LimitedBroadcastNeedsNoInterface)
{
  ap_addr_t addr;

  ASSERT_TRUE(apAddrClassify("255.255.255.255", U, &addr));
  EXPECT_EQ(addr.kind, AP_ADDR_BROADCAST);
  // The counterpart: a loopback address must stay a single board and not be taken for a broadcast
  // address.
  ASSERT_TRUE(apAddrClassify("127.0.0.1", U, &addr));
  EXPECT_EQ(addr.kind, AP_ADDR_BOARD);
}

}  // namespace
