// Packet link: wire format, receiver state machine and request/response,
// through an in-memory driver and an injected clock.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "cmd.h"
#include "mem_link.h"
#include "wire_packet.h"

typedef std::vector<uint8_t> bytes_t;

static mem_link_t &mem = *memLink();
static uint64_t    fake_us;
static uint32_t    fake_tick_us;  // added after every clock reading

// Each reading of the tool's clock is this much later once a test lets
// time pass: a few bytes' readings stay well inside the receive slice.
#define CMD_TEST_TICK_US 100
// The guard's cases time waits to the millisecond: a packet read at this
// tick takes well under one.
#define CMD_TEST_FINE_TICK_US 10

static uint64_t fakeClock(void)
{
  uint64_t now = fake_us;
  fake_us += fake_tick_us;
  return now;
}

// millis() of the faked clock, without a reading (so without a tick).
static uint32_t fakeMs(void)
{
  return (uint32_t)(fake_us / 1000U);
}

static bytes_t cat(std::initializer_list<bytes_t> parts)
{
  bytes_t out;
  for (const bytes_t &p : parts)
  {
    for (uint8_t b : p)
    {
      out.push_back(b);
    }
  }
  return out;
}

class CmdTest : public ::testing::Test
{
 protected:
  cmd_t cmd{};

  void SetUp() override
  {
    memLinkReset();
    fake_us      = 1000000;
    fake_tick_us = 0;
    bspSetClockSource(fakeClock);
    cmdInit(&cmd, memLinkDriver());
    ASSERT_TRUE(cmdOpen(&cmd));
    mem.calls.clear();
  }
  void TearDown() override { bspSetClockSource(nullptr); }

  void push(const bytes_t &b) { mem.rx.insert(mem.rx.end(), b.begin(), b.end()); }
};

// ---- wire format ------------------------------------------------------------

TEST_F(CmdTest, SendsTheWireExamplesByteForByte)
{
  struct
  {
    CmdType_t type;
    uint16_t  code;
    uint16_t  err;
    bytes_t   data;
    bytes_t   wire;
  } cases[] = {
    {PKT_TYPE_CMD, 0x0000, 0x0000, {}, {0x02, 0xFD, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}},
    {PKT_TYPE_RESP, 0x0008, 0x0000, {0xAA, 0x55}, {0x02, 0xFD, 0x01, 0x08, 0x00, 0x00, 0x00, 0x02, 0x00, 0xAA, 0x55, 0xF7}},
    {PKT_TYPE_RESP, 0x0103, 0x0011, {}, {0x02, 0xFD, 0x01, 0x03, 0x01, 0x11, 0x00, 0x00, 0x00, 0xEB}},
  };
  for (auto &c : cases)
  {
    bytes_t data = c.data;
    ASSERT_TRUE(cmdSend(&cmd, c.type, c.code, c.err, data.data(), (uint32_t)data.size()));
    EXPECT_EQ(memLinkLastWrite(), c.wire) << "cmd 0x" << std::hex << c.code;
  }
  ASSERT_TRUE(cmdSendCmd(&cmd, 0x0000, nullptr, 0));
  EXPECT_EQ(memLinkLastWrite(), cases[0].wire);
  ASSERT_TRUE(cmdSendResp(&cmd, 0x0103, 0x0011, nullptr, 0));
  EXPECT_EQ(memLinkLastWrite(), cases[2].wire);
  ASSERT_TRUE(cmdSendType(&cmd, PKT_TYPE_PING, nullptr, 0));
  EXPECT_EQ(memLinkLastWrite(), wirePacket(PKT_TYPE_PING, 0, 0, {}));
}

TEST_F(CmdTest, SendLengthLimitsAndShortWrites)
{
  bytes_t big(CMD_MAX_DATA_LENGTH + 1, 0x5A);

  // One byte too many: refused before anything reaches the transport.
  EXPECT_FALSE(cmdSendCmd(&cmd, 0x0008, big.data(), (uint32_t)big.size()));
  EXPECT_TRUE(mem.calls.empty());
  EXPECT_TRUE(mem.writes.empty());

  ASSERT_TRUE(cmdSendCmd(&cmd, 0x0008, big.data(), CMD_MAX_DATA_LENGTH));
  bytes_t full(big.begin(), big.begin() + CMD_MAX_DATA_LENGTH);
  EXPECT_EQ(memLinkLastWrite(), wirePacket(PKT_TYPE_CMD, 0x0008, 0, full));

  // No data behind a non-zero length: refused, not read from a null pointer.
  mem.writes.clear();
  EXPECT_FALSE(cmdSendCmd(&cmd, 0x0008, nullptr, 4));
  EXPECT_TRUE(mem.writes.empty());

  mem.write_limit = 5;
  EXPECT_FALSE(cmdSendCmd(&cmd, 0x0001, nullptr, 0));
}

TEST_F(CmdTest, SendsFromItsOwnDataBufferInPlace)
{
  bytes_t data = {1, 2, 3, 4, 5};
  memcpy(cmd.packet.data, data.data(), data.size());

  ASSERT_TRUE(cmdSendCmd(&cmd, 0x0009, cmd.packet.data, (uint32_t)data.size()));
  EXPECT_EQ(memLinkLastWrite(), wirePacket(PKT_TYPE_CMD, 0x0009, 0, data));
}

TEST_F(CmdTest, ClosedLinkNeitherSendsNorReads)
{
  push(wirePacket(PKT_TYPE_RESP, 1, 0, {}));
  ASSERT_TRUE(cmdClose(&cmd));
  EXPECT_FALSE(cmdSendCmd(&cmd, 0x0000, nullptr, 0));
  EXPECT_FALSE(cmdReceivePacket(&cmd));
  EXPECT_EQ(mem.reads, 0u);
  EXPECT_TRUE(mem.writes.empty());

  // Reopening flushes what arrived meanwhile.
  ASSERT_TRUE(cmdOpen(&cmd));
  EXPECT_TRUE(mem.rx.empty());
  EXPECT_FALSE(cmdReceivePacket(&cmd));
}

TEST_F(CmdTest, OpenFailureAndUnboundDriver)
{
  cmd_t other{};
  cmdInit(&other, nullptr);
  EXPECT_FALSE(cmdOpen(&other));
  EXPECT_FALSE(cmdClose(&other));

  mem.open_ok = false;
  EXPECT_FALSE(cmdOpen(&cmd));
  EXPECT_FALSE(cmd.is_open);
  EXPECT_EQ(mem.calls, (std::vector<std::string>{"open"}));  // no flush after a failed open
}

// ---- receiver ---------------------------------------------------------------

typedef struct
{
  CmdType_t type;
  uint16_t  cmd;
  uint16_t  err;
  uint16_t  length;
  bytes_t   data;
} rx_packet_t;

static bool operator==(const rx_packet_t &a, const rx_packet_t &b)
{
  return a.type == b.type && a.cmd == b.cmd && a.err == b.err && a.length == b.length && a.data == b.data;
}

static std::ostream &operator<<(std::ostream &os, const rx_packet_t &p)
{
  return os << "{type " << (int)p.type << " cmd " << p.cmd << " err " << p.err << " len " << p.length << " data "
            << p.data.size() << "}";
}

typedef struct
{
  uint32_t gap_ms;  // clock advance before this piece arrives
  bytes_t  bytes;
} rx_piece_t;

typedef struct
{
  const char              *name;
  std::vector<rx_piece_t>  pieces;
  std::vector<rx_packet_t> expect;
} rx_case_t;

static rx_packet_t taken(const cmd_t &cmd, size_t data_len)
{
  const cmd_packet_t &p = cmd.packet;
  return {p.type, p.cmd, p.err_code, p.length, bytes_t(p.data, p.data + data_len)};
}

TEST_F(CmdTest, ReceiverTable)
{
  bytes_t d2048(2048);
  for (size_t i = 0; i < d2048.size(); i++)
  {
    d2048[i] = (uint8_t)(i * 7 + 3);
  }
  bytes_t ex2     = wirePacket(PKT_TYPE_RESP, 0x0008, 0, {0xAA, 0x55});
  bytes_t ex3     = {0x02, 0xFD, 0x01, 0x03, 0x01, 0x11, 0x00, 0x00, 0x00, 0xEB};
  bytes_t bad_sum = ex2;
  bad_sum.back() ^= 0x40;
  bytes_t     first_half(ex2.begin(), ex2.begin() + 5), second_half(ex2.begin() + 5, ex2.end());
  rx_packet_t ok2 = {PKT_TYPE_RESP, 0x0008, 0, 2, {0xAA, 0x55}};

  // clang-format off
  const std::vector<rx_case_t> cases = {
    {"command 0 with no data", {{0, {0x02, 0xFD, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}}},
     {{PKT_TYPE_CMD, 0, 0, 0, {}}}},
    {"response with AA 55", {{0, ex2}}, {ok2}},
    {"response with error 0x0011", {{0, ex3}}, {{PKT_TYPE_RESP, 0x0103, 0x0011, 0, {}}}},
    {"any type byte is stored", {{0, wirePacket((CmdType_t)0xEE, 0x1234, 0xBEEF, {9})}},
     {{(CmdType_t)0xEE, 0x1234, 0xBEEF, 1, {9}}}},
    {"split over calls, gaps below 100 ms", {{0, {0x02}}, {60, {0xFD, 0x01, 0x08}}, {99, {0x00, 0x00, 0x00, 0x02}}, {99, {0x00, 0xAA, 0x55, 0xF7}}},
     {ok2}},
    {"gap of 99 ms keeps the partial packet", {{0, first_half}, {99, second_half}}, {ok2}},
    {"gap of 100 ms drops the partial packet", {{0, first_half}, {100, second_half}}, {}},
    {"a dropped partial packet does not hide the next one", {{0, first_half}, {150, cat({second_half, ex2})}}, {ok2}},
    {"length 2048 is accepted", {{0, wirePacket(PKT_TYPE_RESP, 0x0009, 0, d2048)}}, {{PKT_TYPE_RESP, 0x0009, 0, 2048, d2048}}},
    {"length 2049 is rejected and the rest scanned afresh",
     {{0, cat({wirePacket(PKT_TYPE_RESP, 0x0009, 0, {}, 2049), {0x11, 0x22}, ex2})}},
     {{PKT_TYPE_RESP, 0x0009, ERR_CMD_MAX_LENGTH, 2049, {}}, ok2}},
    {"checksum error keeps the data and replaces the code",
     {{0, bad_sum}}, {{PKT_TYPE_RESP, 0x0008, ERR_CMD_CHECKSUM, 2, {0xAA, 0x55}}}},
    {"02 02 FD does not start at the second 02", {{0, {0x02, 0x02, 0xFD, 0x01, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8}}}, {}},
    {"a wrong second byte is dropped, sync follows", {{0, cat({{0x02, 0x00, 0xFD}, ex2})}}, {ok2}},
    {"garbage before a packet", {{0, cat({{0xFD, 0x00, 0xFF, 0x55}, ex3})}}, {{PKT_TYPE_RESP, 0x0103, 0x0011, 0, {}}}},
  };
  // clang-format on

  for (const rx_case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    SetUp();
    memset(cmd.packet.buffer, 0xCC, sizeof(cmd.packet.buffer));
    std::vector<rx_packet_t> got;
    for (const rx_piece_t &piece : c.pieces)
    {
      fake_us += piece.gap_ms * 1000ULL;
      push(piece.bytes);
      while (cmdReceivePacket(&cmd))
      {
        size_t n = cmd.packet.err_code == ERR_CMD_MAX_LENGTH ? 0 : cmd.packet.length;
        got.push_back(taken(cmd, n));
        if (cmd.packet.err_code == ERR_CMD_MAX_LENGTH)
        {
          // Nothing of the over-long packet may have been stored.
          EXPECT_EQ(cmd.packet.data[0], 0xCC);
        }
      }
      EXPECT_TRUE(mem.rx.empty());
    }
    EXPECT_EQ(got, c.expect);
  }
}

TEST_F(CmdTest, ChecksumErrorShowsExpectedAndReceived)
{
  bytes_t p    = wirePacket(PKT_TYPE_RESP, 0x0008, 0, {0xAA, 0x55});
  uint8_t good = p.back();
  p.back()     = (uint8_t)(good + 1);
  push(p);
  ASSERT_TRUE(cmdReceivePacket(&cmd));
  EXPECT_EQ(cmd.packet.err_code, ERR_CMD_CHECKSUM);
  EXPECT_EQ(cmd.packet.check_sum, good);
  EXPECT_EQ(cmd.packet.check_sum_recv, (uint8_t)(good + 1));
}

TEST_F(CmdTest, TwoPacketsInOneReadComeOneAtATime)
{
  bytes_t a = wirePacket(PKT_TYPE_RESP, 0x0001, 0, {1, 2, 3});
  bytes_t b = wirePacket(PKT_TYPE_RESP, 0x0002, 0, {4});
  push(cat({a, b}));

  ASSERT_TRUE(cmdReceivePacket(&cmd));
  EXPECT_EQ(cmd.packet.cmd, 0x0001);
  EXPECT_EQ(mem.rx.size(), b.size());  // the second stays in the driver
  ASSERT_TRUE(cmdReceivePacket(&cmd));
  EXPECT_EQ(cmd.packet.cmd, 0x0002);
  EXPECT_EQ(cmd.packet.data[0], 4);
  EXPECT_FALSE(cmdReceivePacket(&cmd));
}

TEST_F(CmdTest, LengthZeroGoesStraightToChecksum)
{
  bytes_t p = wirePacket(PKT_TYPE_RESP, 0x0005, 0, {});
  push(bytes_t(p.begin(), p.end() - 1));
  EXPECT_FALSE(cmdReceivePacket(&cmd));
  EXPECT_EQ(cmd.state, CMD_STATE_WAIT_CHECKSUM);
  push({p.back()});
  EXPECT_TRUE(cmdReceivePacket(&cmd));
  EXPECT_EQ(cmd.state, CMD_STATE_WAIT_STX0);
}

// What a send's flush would discard, looked at first: the whole packets
// come one at a time, the start of one more is dropped with the bytes the
// flush takes, so its tail cannot complete it later.
TEST_F(CmdTest, ReceivePendingTakesWholePacketsAndDropsAPartialOne)
{
  bytes_t a   = wirePacket(PKT_TYPE_RESP, 0x0008, 0, {});
  bytes_t b   = wirePacket(PKT_TYPE_RESP, 0x0008, 0x000E, {});
  bytes_t c   = wirePacket(PKT_TYPE_RESP, 0x000A, 0, {});
  mem.pending = -2;
  push(cat({a, b, bytes_t(c.begin(), c.begin() + 5)}));

  ASSERT_TRUE(cmdReceivePending(&cmd));
  EXPECT_EQ(cmd.packet.err_code, OK);
  ASSERT_TRUE(cmdReceivePending(&cmd));
  EXPECT_EQ(cmd.packet.err_code, 0x000E);
  EXPECT_FALSE(cmdReceivePending(&cmd));
  EXPECT_EQ(cmd.state, CMD_STATE_WAIT_STX0);
  push(bytes_t(c.begin() + 5, c.end()));
  EXPECT_FALSE(cmdReceivePacket(&cmd));
}

// Only the bytes the transport counts are read, never waited for: a line
// that never stops sending gives back control, and a transport that cannot
// tell is not read at all.
TEST_F(CmdTest, ReceivePendingReadsOnlyTheCountedBytes)
{
  mem.noise   = true;
  mem.pending = 7;
  EXPECT_FALSE(cmdReceivePending(&cmd));
  EXPECT_EQ(mem.reads, 7u);

  mem.reads   = 0;
  mem.pending = -1;
  EXPECT_FALSE(cmdReceivePending(&cmd));
  EXPECT_EQ(mem.reads, 0u);
}

// ---- request / response -----------------------------------------------------

TEST_F(CmdTest, RequestResponseTable)
{
  bytes_t answer  = wirePacket(PKT_TYPE_RESP, 0x0000, 0, {0, 0, 0, 0});
  bytes_t late    = wirePacket(PKT_TYPE_RESP, 0x0007, 0x000C, {});
  bytes_t stale   = wirePacket(PKT_TYPE_RESP, 0x0000, 0x0011, {});
  bytes_t damaged = answer;
  damaged.back() ^= 0x01;
  struct
  {
    const char *name;
    bytes_t     waiting;  // in the driver before the request goes out
    bytes_t     answer;   // arrives once the request is written
    uint32_t    timeout;
    uint16_t    err;
    uint16_t    cmd;
  } cases[] = {
    {"answer within the time-out", {}, answer, 100, OK, 0x0000},
    {"time-out 0 still takes a waiting packet", {}, answer, 0, OK, 0x0000},
    {"time-out 0 with nothing waiting", {}, {}, 0, ERR_CMD_RX_TIMEOUT, 0},
    {"no answer at all", {}, {}, 50, ERR_CMD_RX_TIMEOUT, 0},
    {"a late answer to another command is taken", {}, late, 100, 0x000C, 0x0007},
    {"stale bytes are flushed before the request", stale, answer, 100, OK, 0x0000},
    {"stale bytes and no answer", stale, {}, 50, ERR_CMD_RX_TIMEOUT, 0},
    {"a damaged answer ends the wait", {}, damaged, 100, ERR_CMD_CHECKSUM, 0x0000},
  };

  for (auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    SetUp();
    fake_tick_us = CMD_TEST_TICK_US;
    push(c.waiting);
    mem.answer     = c.answer;
    uint32_t start = fakeMs();

    EXPECT_TRUE(cmdSendCmdRxResp(&cmd, 0x0000, nullptr, 0, c.timeout));
    EXPECT_EQ(cmd.packet.err_code, c.err);
    if (c.err != ERR_CMD_RX_TIMEOUT)
    {
      EXPECT_EQ(cmd.packet.cmd, c.cmd);
    }
    else
    {
      // Gave up once the time-out had passed, not before, and not much later.
      EXPECT_GE(fakeMs() - start, c.timeout);
      EXPECT_LT(fakeMs() - start, c.timeout + 20);
    }
    // The request went out whole, after the flush.
    EXPECT_EQ(memLinkLastWrite(), wirePacket(PKT_TYPE_CMD, 0x0000, 0, {}));
    ASSERT_GE(mem.calls.size(), 2u);
    EXPECT_EQ(mem.calls[0], "flush");
    EXPECT_EQ(mem.calls[1], "write");
  }
}

TEST_F(CmdTest, TimeoutZeroPollsOnce)
{
  fake_tick_us = CMD_TEST_TICK_US;
  push({0x02, 0xFD});  // not a whole packet
  mem.answer = {0x02, 0xFD, 0x01};
  EXPECT_TRUE(cmdSendCmdRxResp(&cmd, 0x0001, nullptr, 0, 0));
  EXPECT_EQ(cmd.packet.err_code, ERR_CMD_RX_TIMEOUT);
  EXPECT_EQ(mem.reads, 3u);  // one pass over what was there, then done
}

TEST_F(CmdTest, RequestOnClosedLinkTimesOutWithTrue)
{
  fake_tick_us = CMD_TEST_TICK_US;
  mem.answer   = wirePacket(PKT_TYPE_RESP, 0, 0, {});
  ASSERT_TRUE(cmdClose(&cmd));
  mem.calls.clear();
  uint32_t start = fakeMs();

  EXPECT_TRUE(cmdSendCmdRxResp(&cmd, 0x0000, nullptr, 0, 30));
  EXPECT_EQ(cmd.packet.err_code, ERR_CMD_RX_TIMEOUT);
  EXPECT_GE(fakeMs() - start, 30u);
  EXPECT_TRUE(mem.calls.empty());  // nothing flushed or written
  EXPECT_EQ(mem.reads, 0u);
}

TEST_F(CmdTest, PartialPacketHeldBeforeRequestExpiresByTheGapRule)
{
  // The receiver holds the start of an old packet; the request's answer
  // comes 100 ms later, so the old start is dropped and the answer taken.
  bytes_t old_part = {0x02, 0xFD, 0x01, 0x05, 0x00};
  push(old_part);
  EXPECT_FALSE(cmdReceivePacket(&cmd));
  fake_us += 100000;
  mem.answer   = wirePacket(PKT_TYPE_RESP, 0x0001, 0, {7});
  fake_tick_us = CMD_TEST_TICK_US;
  EXPECT_TRUE(cmdSendCmdRxResp(&cmd, 0x0001, nullptr, 0, 50));
  EXPECT_EQ(cmd.packet.err_code, OK);
  EXPECT_EQ(cmd.packet.cmd, 0x0001);
  EXPECT_EQ(cmd.packet.data[0], 7);
}

// Noise that never forms a packet, on the real clock: the receiver hands
// back control every slice, so the wait ends at its deadline (generous
// bounds: they catch a wait that never ends, not a late one).
TEST_F(CmdTest, ALineThatNeverStopsSendingStillEndsTheWaitOnTime)
{
  bspSetClockSource(nullptr);
  mem.noise = true;

  uint32_t start = millis();
  EXPECT_FALSE(cmdReceivePacket(&cmd));
  EXPECT_LT(millis() - start, 500u);
  EXPECT_GT(mem.reads, 0u);

  start = millis();
  EXPECT_TRUE(cmdSendCmdRxResp(&cmd, 0x0001, nullptr, 0, 50));
  EXPECT_EQ(cmd.packet.err_code, ERR_CMD_RX_TIMEOUT);
  EXPECT_GE(millis() - start, 50u);
  EXPECT_LT(millis() - start, 1000u);
}

// The slice is measured on the tool's clock: with every reading a
// millisecond later, a call on a noisy line ends after a handful of bytes,
// not after the thousands ten real milliseconds would read.
TEST_F(CmdTest, TheReceiveSliceRunsOnTheToolsClock)
{
  mem.noise    = true;
  fake_tick_us = 1000;

  EXPECT_FALSE(cmdReceivePacket(&cmd));
  EXPECT_GT(mem.reads, 0u);
  EXPECT_LE(mem.reads, CMD_RX_SLICE_MS);
}

// ---- answer matching --------------------------------------------------------

// Packets that arrive after a request: before the device has echoed a
// request's code, the first is the answer whatever it is (as the device
// contract allows); once it has, only a response with the request's code is,
// and the others are dropped and counted. A packet the receiver rejects ends
// the wait either way.
TEST_F(CmdTest, AnswerMatchingTable)
{
  bytes_t stale     = wirePacket(PKT_TYPE_RESP, 0x0008, 0, {});       // an earlier write's OK
  bytes_t refused   = wirePacket(PKT_TYPE_RESP, 0x000A, 0x0011, {});  // verify's own answer
  bytes_t verified  = wirePacket(PKT_TYPE_RESP, 0x000A, 0, {});
  bytes_t log       = wirePacket(PKT_TYPE_LOG, 0x000A, 0, {'h', 'i'});
  bytes_t event     = wirePacket(PKT_TYPE_EVENT, 0x000A, 0, {});
  bytes_t command   = wirePacket(PKT_TYPE_CMD, 0x000A, 0, {});
  bytes_t code_0021 = wirePacket(PKT_TYPE_RESP, 0x0008, ERR_CMD_CHECKSUM, {});  // a device's code, checksum good
  bytes_t bad_sum   = stale;
  bad_sum.back() ^= 0x01;
  bytes_t overlong = wirePacket(PKT_TYPE_RESP, 0x0008, 0, {}, 2049);
  struct
  {
    const char *name;
    bool        echoed;   // a request has been echoed on the link before
    bytes_t     arrives;  // after the request to verify (0x000A)
    uint16_t    err;
    uint16_t    cmd;  // of the packet taken
    CmdType_t   type;
    uint32_t    dropped;
  } cases[] = {
    {"before echo: a stale answer is taken", false, cat({stale, refused}), OK, 0x0008, PKT_TYPE_RESP, 0},
    {"before echo: a log packet is taken", false, cat({log, refused}), OK, 0x000A, PKT_TYPE_LOG, 0},
    {"before echo: a rejected packet ends the wait", false, cat({bad_sum, refused}), ERR_CMD_CHECKSUM, 0x0008,
     PKT_TYPE_RESP, 0},
    {"after echo: the own answer", true, refused, 0x0011, 0x000A, PKT_TYPE_RESP, 0},
    {"after echo: a stale answer is dropped", true, cat({stale, refused}), 0x0011, 0x000A, PKT_TYPE_RESP, 1},
    {"after echo: a duplicate of the last answer is dropped", true, cat({wirePacket(PKT_TYPE_RESP, 0x000D, 0, {}), verified}),
     OK, 0x000A, PKT_TYPE_RESP, 1},
    {"after echo: a log packet with the code is dropped", true, cat({log, refused}), 0x0011, 0x000A, PKT_TYPE_RESP, 1},
    {"after echo: events and commands are dropped", true, cat({event, command, verified}), OK, 0x000A,
     PKT_TYPE_RESP, 2},
    {"after echo: a device code 0x0021 in a good packet is not a rejection", true, cat({code_0021, verified}), OK,
     0x000A, PKT_TYPE_RESP, 1},
    {"after echo: a checksum-bad packet ends the wait", true, cat({bad_sum, verified}), ERR_CMD_CHECKSUM, 0x0008,
     PKT_TYPE_RESP, 0},
    {"after echo: an over-long packet ends the wait", true, cat({overlong, verified}), ERR_CMD_MAX_LENGTH, 0x0008,
     PKT_TYPE_RESP, 0},
    {"after echo: strays only, then the deadline", true, cat({stale, log}), ERR_CMD_RX_TIMEOUT, 0, PKT_TYPE_RESP, 2},
  };

  for (auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    SetUp();
    fake_tick_us = CMD_TEST_TICK_US;
    if (c.echoed)
    {
      // Begin answered with its own code: the device echoes.
      mem.answer = wirePacket(PKT_TYPE_RESP, 0x000D, 0, {});
      ASSERT_TRUE(cmdSendCmdRxResp(&cmd, 0x000D, nullptr, 0, 100));
      ASSERT_EQ(cmd.packet.err_code, OK);
    }
    EXPECT_EQ(cmd.is_echo, c.echoed);
    mem.answer = c.arrives;

    EXPECT_TRUE(cmdSendCmdRxResp(&cmd, 0x000A, nullptr, 0, 100));
    EXPECT_EQ(cmd.packet.err_code, c.err);
    if (c.err != ERR_CMD_RX_TIMEOUT)
    {
      EXPECT_EQ(cmd.packet.cmd, c.cmd);
      EXPECT_EQ(cmd.packet.type, c.type);
    }
    EXPECT_EQ(cmd.rx_dropped, c.dropped);
    EXPECT_EQ(cmd.is_echo, c.echoed);  // none of the packets taken before echo echoes
  }
}

TEST_F(CmdTest, OnlyAnAnswerWithTheRequestsNonZeroCodeShowsEcho)
{
  struct
  {
    const char *name;
    uint16_t    request;
    bytes_t     answer;
    bool        echo;
  } cases[] = {
    {"type 1 and the code", 0x000D, wirePacket(PKT_TYPE_RESP, 0x000D, 0, {}), true},
    {"type 1 and the code, refused", 0x000D, wirePacket(PKT_TYPE_RESP, 0x000D, 0x000A, {}), true},
    {"code 0 cannot tell", 0x0000, wirePacket(PKT_TYPE_RESP, 0x0000, 0, {0, 0, 0, 0}), false},
    {"another code", 0x000D, wirePacket(PKT_TYPE_RESP, 0x0000, 0, {}), false},
    {"another type", 0x000D, wirePacket(PKT_TYPE_EVENT, 0x000D, 0, {}), false},
  };

  for (auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    SetUp();
    fake_tick_us = CMD_TEST_TICK_US;
    mem.answer   = c.answer;
    EXPECT_TRUE(cmdSendCmdRxResp(&cmd, c.request, nullptr, 0, 100));
    EXPECT_NE(cmd.packet.err_code, ERR_CMD_RX_TIMEOUT);
    EXPECT_EQ(cmd.is_echo, c.echo);
  }

  // A device that never echoes keeps the first-packet rule for good: every
  // answer is taken, none dropped.
  SetUp();
  fake_tick_us = CMD_TEST_TICK_US;
  for (uint16_t request : {0x0000, 0x000D, 0x0001, 0x0007, 0x0008, 0x000A})
  {
    mem.answer = wirePacket(PKT_TYPE_RESP, 0x0000, 0, {});
    EXPECT_TRUE(cmdSendCmdRxResp(&cmd, request, nullptr, 0, 100));
    EXPECT_EQ(cmd.packet.err_code, OK) << request;
  }
  EXPECT_FALSE(cmd.is_echo);
  EXPECT_EQ(cmd.rx_dropped, 0u);
}

// ---- the guard --------------------------------------------------------------

// A late answer the device sends while the link settles, on the faked clock.
static bytes_t  settle_late;
static uint64_t settle_late_at_us;

static void settleLatePull(std::deque<uint8_t> *p_rx, int)
{
  if (!settle_late.empty() && fake_us >= settle_late_at_us)
  {
    p_rx->insert(p_rx->end(), settle_late.begin(), settle_late.end());
    settle_late.clear();
  }
}

// The requests of the guard's cases, as the jobs ask them.
static cmd_req_t guardReq(const std::string &what)
{
  cmd_req_t req = {};

  req.timeout    = 50;
  req.attempts   = 1;
  req.answer_len = CMD_ANSWER_ANY;
  if (what == "probe")
  {
    req.cmd        = 0x0000;
    req.answer_len = 4;
    req.is_probe   = true;
  }
  else if (what == "begin" || what == "verify" || what == "update")
  {
    req.cmd = what == "begin" ? 0x000D : (what == "verify" ? 0x000A : 0x000B);
  }
  else if (what == "end")
  {
    req.cmd         = 0x000E;
    req.timeout     = 20;
    req.is_optional = true;
  }
  else if (what == "read8" || what == "read4")
  {
    req.cmd        = 0x0009;
    req.answer_len = what == "read8" ? 8 : 4;
    req.attempts   = 3;
    req.retry_on   = CMD_RETRY_ANY;
  }
  return req;
}

// An answer: to code with len data bytes of fill.
static bytes_t ans(uint16_t code, size_t len, uint8_t fill = 0)
{
  return wirePacket(PKT_TYPE_RESP, code, OK, bytes_t(len, fill));
}

struct guard_req_t
{
  const char          *what;     // guardReq's name
  bytes_t              waiting;  // in the driver before the request
  std::vector<bytes_t> replies;  // what each write of it releases
  uint16_t             err;
  uint8_t              fill;  // the first data byte the answer taken must carry (reads), 0: not checked
};

struct guard_case_t
{
  const char              *name;
  std::vector<guard_req_t> reqs;
  bytes_t                  late;       // arrives 5 ms into the settle
  uint32_t                 strays;     // after the requests
  bool                     retried;    // an exchange was tried again
  uint16_t                 settle;     // cmdSettle's result
  uint32_t                 settle_ms;  // how long it watched the link
};

TEST_F(CmdTest, GuardTable)
{
  // Answers of a device that echoes (E) and of one that answers every
  // request with code 0 (Z).
  bytes_t e_begin = ans(0x000D, 0), e_write = ans(0x0008, 0), e_verify = ans(0x000A, 0), e_update = ans(0x000B, 0);
  bytes_t e_end = ans(0x000E, 0), e_info = ans(0x0000, 4);
  bytes_t z0 = ans(0, 0), z4 = ans(0, 4, 0x44);
  bytes_t damaged = e_write;
  damaged.back() ^= 0x01;
  guard_req_t echoed = {"begin", {}, {e_begin}, OK, 0};  // the device shows that it echoes

  // clang-format off
  const std::vector<guard_case_t> cases = {
    // Rule: a whole packet waiting before a request is one too many, whatever the device.
    {"echo: a packet waiting before a request", {echoed, {"verify", e_write, {e_verify}, OK, 0}}, {}, 1, false,
     ERR_CMD_OUT_OF_STEP, 0},
    {"no echo: a packet waiting before a request", {{"probe", {}, {z4}, OK, 0}, {"begin", {}, {z0}, OK, 0},
     {"verify", z0, {z0}, OK, 0}}, {}, 1, false, ERR_CMD_OUT_OF_STEP, 0},
    {"noise waiting is no stray", {echoed, {"verify", damaged, {e_verify}, OK, 0}}, {}, 0, false, OK, 0},
    {"echo: a packet of another code dropped in a wait stays dropped",
     {echoed, {"verify", {}, {cat({e_write, e_verify})}, OK, 0}}, {}, 0, false, OK, 0},
    // The probe: asking it changes nothing, its extra answers are harmless.
    {"echo: the probe's extra answer, whenever it waits", {echoed, {"probe", {}, {cat({e_info, e_info})}, OK, 0},
     {"verify", {}, {e_verify}, OK, 0}, {"update", e_info, {e_update}, OK, 0}}, {}, 0, false, OK, 0},
    {"no echo: the probe's extra answer waiting right after it", {{"probe", {}, {cat({z4, z4})}, OK, 0},
     {"begin", {}, {z0}, OK, 0}}, {}, 0, false, OK, 0},
    {"no echo: the probe's late answer in the next wait is dropped", {{"probe", {}, {z4}, OK, 0},
     {"begin", {}, {cat({z4, z0})}, OK, 0}, {"verify", {}, {z0}, OK, 0}}, {}, 0, false, OK, 0},
    {"no echo: a packet of the probe's length waiting later on", {{"probe", {}, {z4}, OK, 0},
     {"begin", {}, {z0}, OK, 0}, {"verify", z4, {z0}, OK, 0}}, {}, 1, false, ERR_CMD_OUT_OF_STEP, 0},
    {"no echo: an answer of the probe's length taken later on", {{"probe", {}, {z4}, OK, 0},
     {"begin", {}, {z0}, OK, 0}, {"verify", {}, {z4}, OK, 0}}, {}, 1, false, ERR_CMD_OUT_OF_STEP, 0},
    {"no echo: a 4-byte read is no probe's answer", {{"probe", {}, {z4}, OK, 0},
     {"read4", {}, {ans(0, 4, 0x61)}, OK, 0x61}, {"read4", {}, {ans(0, 4, 0x62)}, OK, 0x62}}, {}, 0, false, OK, 0},
    // An optional answer (end) may come late.
    {"echo: the optional request's late answer waiting", {echoed, {"end", {}, {{}}, ERR_CMD_RX_TIMEOUT, 0},
     {"update", e_end, {e_update}, OK, 0}}, {}, 0, false, OK, 0},
    {"echo: the optional request's answer twice", {echoed, {"end", {}, {{}}, ERR_CMD_RX_TIMEOUT, 0},
     {"update", cat({e_end, e_end}), {e_update}, OK, 0}}, {}, 1, false, ERR_CMD_OUT_OF_STEP, 0},
    {"no echo: the optional request's late answer cannot be told", {{"probe", {}, {z4}, OK, 0},
     {"end", {}, {{}}, ERR_CMD_RX_TIMEOUT, 0}, {"update", z0, {z0}, OK, 0}}, {}, 1, false, ERR_CMD_OUT_OF_STEP, 0},
    // A retry whose late answer shifts a chain of requests of one code: the
    // retry takes the late answer, its own is one too many.
    {"retry: the answer too many waits before the next request",
     {echoed, {"read8", {}, {ans(9, 8, 1)}, OK, 1}, {"read8", {}, {{}, cat({ans(9, 8, 2), ans(9, 8, 2)})}, OK, 2},
      {"read8", {}, {ans(9, 8, 3)}, OK, 3}}, {}, 1, true, ERR_CMD_OUT_OF_STEP, 0},
    {"retry: the shifted chain's last answer comes in the settle",
     {echoed, {"read8", {}, {ans(9, 8, 1)}, OK, 1}, {"read8", {}, {{}, ans(9, 8, 2)}, OK, 2},
      {"read8", {}, {ans(9, 8, 2)}, OK, 2}}, ans(9, 8, 3), 0, true, ERR_CMD_OUT_OF_STEP, 5},
    {"retry absorbed without a shift: the settle finds nothing",
     {echoed, {"read8", {}, {ans(9, 8, 1)}, OK, 1}, {"read8", {}, {{}, ans(9, 8, 2)}, OK, 2},
      {"read8", {}, {ans(9, 8, 3)}, OK, 3}}, {}, 0, true, OK, 20},
    {"no echo, retry absorbed: the settle finds nothing",
     {{"probe", {}, {z4}, OK, 0}, {"read8", {}, {{}, ans(0, 8, 2)}, OK, 2}}, {}, 0, true, OK, 20},
    {"no retry: no settle", {echoed, {"read8", {}, {ans(9, 8, 1)}, OK, 1}, {"verify", {}, {e_verify}, OK, 0}},
     ans(9, 8, 3), 0, false, OK, 0},
  };
  // clang-format on

  for (const guard_case_t &c : cases)
  {
    SCOPED_TRACE(c.name);
    SetUp();
    fake_tick_us = CMD_TEST_FINE_TICK_US;
    mem.pending  = -2;
    mem.pull     = settleLatePull;
    settle_late.clear();
    for (const guard_req_t &r : c.reqs)
    {
      SCOPED_TRACE(r.what);
      cmd_req_t req = guardReq(r.what);
      push(r.waiting);
      for (const bytes_t &reply : r.replies)
      {
        mem.replies.push_back(reply);
      }
      EXPECT_EQ(cmdExchange(&cmd, &req), r.err);
      EXPECT_TRUE(mem.replies.empty()) << "requests sent: one per reply";
      if (r.fill != 0)
      {
        EXPECT_EQ(cmd.packet.data[0], r.fill) << "the answer taken";
      }
    }
    EXPECT_EQ(cmd.strays, c.strays);
    EXPECT_EQ(cmdIsInStep(&cmd), c.strays == 0);
    EXPECT_EQ(cmd.is_retried, c.retried);

    settle_late       = c.late;
    settle_late_at_us = fake_us + 5000;
    uint32_t start    = fakeMs();
    EXPECT_EQ(cmdSettle(&cmd), c.settle);
    uint32_t took = fakeMs() - start;
    // It watched as long as the slowest answer (none here took a whole
    // millisecond) and its margin; on a stray, no longer.
    EXPECT_GE(took, c.settle_ms);
    EXPECT_LE(took, c.settle_ms + 1);
  }
}

// The settle lasts the slowest answer seen and a margin, never longer than
// the last request's own time-out.
TEST_F(CmdTest, SettleLastsTheSlowestAnswerAtMostTheLastDeadline)
{
  struct
  {
    uint32_t slow_ms;  // how long the retry's answer took
    uint32_t timeout;  // of every request
    uint32_t settle_ms;
  } cases[] = {
    {30, 200, 50},
    {30, 40, 40},
  };

  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.timeout);
    SetUp();
    fake_tick_us  = CMD_TEST_FINE_TICK_US;
    mem.pending   = -2;
    mem.pull      = settleLatePull;
    cmd_req_t req = guardReq("read8");
    req.timeout   = c.timeout;
    mem.replies   = {{}, {}};
    settle_late   = ans(9, 8, 1);
    // The first attempt times out; the retry's answer comes slow_ms after it.
    settle_late_at_us = fake_us + (uint64_t)(c.timeout + c.slow_ms) * 1000U;
    EXPECT_EQ(cmdExchange(&cmd, &req), OK);
    ASSERT_TRUE(settle_late.empty());
    EXPECT_GE(cmd.slowest_ms, c.slow_ms - 1);
    EXPECT_LE(cmd.slowest_ms, c.slow_ms + 1);

    uint32_t start = fakeMs();
    EXPECT_EQ(cmdSettle(&cmd), OK);
    EXPECT_GE(fakeMs() - start, c.settle_ms - 1);
    EXPECT_LE(fakeMs() - start, c.settle_ms + 1);
  }
}

// The probe's answer that comes just after its attempt gave up, before the
// retry is sent: it waits before the retry, and is the probe's, harmless,
// whether the device echoes or not.
static bytes_t  between_late;
static uint64_t between_late_at_us;

static void betweenLatePull(std::deque<uint8_t> *p_rx, int wait_ms)
{
  // Only a look that does not wait (the one before a request, or a flush)
  // finds it: the first attempt's wait does not.
  if (wait_ms == 0 && !between_late.empty() && fake_us >= between_late_at_us)
  {
    p_rx->insert(p_rx->end(), between_late.begin(), between_late.end());
    between_late.clear();
  }
}

TEST_F(CmdTest, TheProbesAnswerBeforeItsRetryIsHarmless)
{
  for (bool echo : {false, true})
  {
    SCOPED_TRACE(echo ? "echo" : "no echo");
    SetUp();
    fake_tick_us = CMD_TEST_FINE_TICK_US;
    mem.pending  = -2;
    mem.pull     = betweenLatePull;
    if (echo)
    {
      cmd_req_t begin = guardReq("begin");
      mem.replies     = {ans(0x000D, 0)};
      ASSERT_EQ(cmdExchange(&cmd, &begin), OK);
      ASSERT_TRUE(cmd.is_echo);
    }
    cmd_req_t probe = guardReq("probe");
    probe.attempts  = 2;
    probe.retry_on  = CMD_RETRY_TIMEOUT;
    mem.replies     = {{}, ans(0, 4)};
    // Well inside the first attempt's 50 ms, seen only by the look before the retry.
    between_late       = ans(0, 4);
    between_late_at_us = fake_us + 30000;
    EXPECT_EQ(cmdExchange(&cmd, &probe), OK);
    EXPECT_TRUE(between_late.empty()) << "the late answer never came";
    EXPECT_EQ(cmd.strays, 0u);
    EXPECT_EQ(mem.writes.size(), echo ? 3u : 2u);
  }
}

// Before verify and update: a device that echoes is in step without a
// request unless a stray came; one that does not is asked the probe.
TEST_F(CmdTest, ProveInStepAsksTheProbeOnlyOfADeviceThatDoesNotEcho)
{
  cmd_req_t begin = guardReq("begin"), probe = guardReq("probe");

  struct
  {
    const char *name;
    bool        echo;
    bytes_t     waiting;
    bytes_t     probe_answer;
    uint16_t    err;
    size_t      writes;  // requests the check sent
  } cases[] = {
    {"echo, nothing waiting", true, {}, {}, OK, 0},
    {"echo, a stray waiting", true, ans(0x000D, 0), {}, ERR_CMD_OUT_OF_STEP, 0},
    {"no echo, the probe answered", false, {}, ans(0, 4), OK, 1},
    {"no echo, another answer first", false, {}, ans(0, 0), ERR_CMD_OUT_OF_STEP, 1},
    {"no echo, a stray waiting", false, ans(0, 0), ans(0, 4), ERR_CMD_OUT_OF_STEP, 1},
  };

  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    SetUp();
    fake_tick_us = CMD_TEST_TICK_US;
    mem.pending  = -2;
    mem.replies  = {c.echo ? ans(0x000D, 0) : ans(0, 0)};
    ASSERT_EQ(cmdExchange(&cmd, &begin), OK);
    ASSERT_EQ(cmd.is_echo, c.echo);
    mem.writes.clear();
    push(c.waiting);
    mem.answer = c.probe_answer;
    EXPECT_EQ(cmdProveInStep(&cmd, &probe), c.err);
    EXPECT_EQ(mem.writes.size(), c.writes);
  }
}

// A packet begun when the look before a request runs out of bytes came
// unasked: its rest, still on the line, is waited for and the packet counted,
// not dropped with the flush (its tail would then pass for noise, and the
// answer it stood for would be missing from the count).
TEST_F(CmdTest, APacketBegunBeforeARequestIsWaitedForWhole)
{
  cmd_req_t begin = guardReq("begin"), verify = guardReq("verify");
  bytes_t   extra = ans(0x0009, 64, 0x5A);

  fake_tick_us = CMD_TEST_FINE_TICK_US;
  mem.pending  = -2;
  mem.pull     = settleLatePull;
  mem.replies  = {ans(0x000D, 0)};
  ASSERT_EQ(cmdExchange(&cmd, &begin), OK);

  push(bytes_t(extra.begin(), extra.begin() + 20));
  settle_late       = bytes_t(extra.begin() + 20, extra.end());
  settle_late_at_us = fake_us + 3000;
  mem.replies       = {ans(0x000A, 0)};
  EXPECT_EQ(cmdExchange(&cmd, &verify), OK);
  EXPECT_EQ(cmd.strays, 1u) << "the begun packet is one too many";
  EXPECT_EQ(cmdSettle(&cmd), ERR_CMD_OUT_OF_STEP);

  // A start that no rest follows is dropped by the gap rule, as noise.
  SetUp();
  fake_tick_us = CMD_TEST_FINE_TICK_US;
  mem.pending  = -2;
  mem.replies  = {ans(0x000D, 0)};
  ASSERT_EQ(cmdExchange(&cmd, &begin), OK);
  push(bytes_t(extra.begin(), extra.begin() + 20));
  mem.replies = {ans(0x000A, 0)};
  EXPECT_EQ(cmdExchange(&cmd, &verify), OK);
  EXPECT_EQ(cmd.strays, 0u);
}

// A block the device does not answer: the look before it still counts what
// waits; the probe's extra answer right before it is harmless.
TEST_F(CmdTest, SendUnansweredLooksBeforeSending)
{
  cmd_req_t probe = guardReq("probe"), block = {};
  uint8_t   data[4] = {1, 2, 3, 4};

  block.cmd    = 0x0025;
  block.p_data = data;
  block.length = sizeof(data);
  fake_tick_us = CMD_TEST_TICK_US;
  mem.pending  = -2;
  mem.replies  = {cat({ans(0, 4), ans(0, 4)})};
  ASSERT_EQ(cmdExchange(&cmd, &probe), OK);
  EXPECT_TRUE(cmdSendUnanswered(&cmd, &block));
  EXPECT_EQ(cmd.strays, 0u);
  EXPECT_EQ(memLinkLastWrite(), wirePacket(PKT_TYPE_CMD, 0x0025, 0, {1, 2, 3, 4}));

  push(ans(0, 0));
  EXPECT_TRUE(cmdSendUnanswered(&cmd, &block));
  EXPECT_EQ(cmd.strays, 1u);
}

// ---- one board, or none of many ----------------------------------------------

// What the transport tells of who answered (CMD_CTL_PEERS): nobody until the
// first write, then this many devices.
static uint32_t peers_count;

static bool peersIoctl(uint32_t ctl, void *p_data, uint32_t length)
{
  if (ctl == CMD_CTL_PEERS)
  {
    cmd_peers_t *p_peers = (cmd_peers_t *)p_data;
    p_peers->is_pending  = mem.writes.empty();
    p_peers->count       = mem.writes.empty() ? 1 : peers_count;
    return true;
  }
  return memLinkDriver()->ioctl(ctl, p_data, length);
}

// The first request's answer is taken as ever when one device answered;
// when more did, the exchange ends in ERR_CMD_MANY_BOARDS however good the
// answer, is not tried again, and the link sends nothing more.
TEST_F(CmdTest, AnAnswerOfManyBoardsEndsTheExchangeAndNothingMoreIsSent)
{
  cmd_driver_t drv   = *memLinkDriver();
  cmd_req_t    probe = guardReq("probe"), begin = guardReq("begin"), block = {};
  uint8_t      data[4] = {1, 2, 3, 4};

  drv.ioctl      = peersIoctl;
  block.cmd      = 0x0025;
  block.p_data   = data;
  block.length   = sizeof(data);
  probe.attempts = 3;
  probe.retry_on = CMD_RETRY_ANY;
  fake_tick_us   = CMD_TEST_TICK_US;
  for (uint32_t count : {1u, 2u, 3u})
  {
    SCOPED_TRACE(count);
    memLinkReset();
    peers_count = count;
    cmdInit(&cmd, &drv);
    ASSERT_TRUE(cmdOpen(&cmd));
    mem.replies = {ans(0, 4), ans(0x000D, 0)};

    uint16_t err_code = cmdExchange(&cmd, &probe);
    if (count == 1)
    {
      EXPECT_EQ(err_code, OK);
      EXPECT_EQ(cmdExchange(&cmd, &begin), OK);
      EXPECT_TRUE(cmdSendUnanswered(&cmd, &block));
      EXPECT_EQ(mem.writes.size(), 3u);
      continue;
    }
    EXPECT_EQ(err_code, ERR_CMD_MANY_BOARDS);
    EXPECT_EQ(cmd.packet.err_code, ERR_CMD_MANY_BOARDS);
    EXPECT_EQ(mem.writes.size(), 1u) << "tried again";
    EXPECT_EQ(cmdExchange(&cmd, &begin), ERR_CMD_MANY_BOARDS);
    EXPECT_FALSE(cmdSendUnanswered(&cmd, &block));
    EXPECT_FALSE(cmdSendCmd(&cmd, 0x000D, nullptr, 0));
    EXPECT_EQ(mem.writes.size(), 1u) << "sent after the first request";
  }
}

// A transport that names its peer (or knows nothing of the window) leaves
// the link as it was: no question after the first.
TEST_F(CmdTest, ALinkWithoutAWindowGoesOn)
{
  cmd_req_t probe = guardReq("probe");

  mem.replies = {ans(0, 4), ans(0, 4)};
  EXPECT_EQ(cmdExchange(&cmd, &probe), OK);
  EXPECT_EQ(cmd.peers, CMD_PEERS_ONE);
  EXPECT_EQ(cmdExchange(&cmd, &probe), OK);
  EXPECT_EQ(mem.writes.size(), 2u);
}

// A board's first bytes kept apart from the link read as the receiver reads
// them: the first whole packet, noise before it skipped, none in a cut one.
TEST(CmdParse, TheFirstWholePacketOfBytesKeptApart)
{
  bytes_t      info = wirePacket(PKT_TYPE_RESP, 0x0000, OK, {3, 0, 0, 0});
  bytes_t      bad  = info;
  cmd_packet_t packet;

  bad[bad.size() - 1] ^= 0xFF;
  bytes_t noisy = cat({{0x55, 0x02}, bad, info});
  ASSERT_TRUE(cmdParse(noisy.data(), (uint32_t)noisy.size(), &packet));
  EXPECT_EQ(packet.type, PKT_TYPE_RESP);
  EXPECT_EQ(packet.cmd, 0x0000);
  EXPECT_EQ(packet.length, 4u);
  EXPECT_EQ(packet.data, &packet.buffer[9]);
  EXPECT_EQ(packet.data[0], 3);
  EXPECT_FALSE(cmdParse(info.data(), (uint32_t)info.size() - 1, &packet));
  EXPECT_FALSE(cmdParse(bad.data(), (uint32_t)bad.size(), &packet));
}
