// Bootloader client over an in-memory transport that answers each request
// with a scripted reply.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "boot.h"
#include "mem_link.h"

namespace {

// Fixture for the client tests. A test queues its replies first and then calls the client, which
// blocks until it has a result; each request takes the next queued reply, and the raw packets sent
// collect in memLink()->writes for checking afterwards.
class BootTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    // Reset clears the queued replies and recorded writes of an earlier test, so indices into
    // writes start at 0. If the bind then fails, the fatal assertion keeps the test body from
    // running.
    memLinkReset();
    ASSERT_TRUE(memLinkBindBoot());
  }
  void TearDown() override
  {
    // May be the second close: DeInitClosesTheLinkAndDriverIsReachable has already closed the link
    // itself, so the result is not checked here.
    bootDeInit();
  }
};

// The reply must carry exactly 4 bytes, read as a little-endian number: 78 56 34 12 gives
// 0x12345678. A device error takes precedence over the data, and every failure leaves mode at 0.
TEST_F(BootTest, ReadInfoJudgesErrorAndLength)
{
  struct
  {
    uint16_t             err;
    std::vector<uint8_t> data;
    uint16_t             expect;
    uint32_t             expect_mode;
  } cases[] = {
    {OK, {0x01, 0x00, 0x00, 0x00}, OK, 1},
    {OK, {0x78, 0x56, 0x34, 0x12}, OK, 0x12345678},
    {OK, {}, ERR_CMD_RX_LENGTH, 0},
    {OK, {1, 2, 3, 4, 5, 6, 7, 8}, ERR_CMD_RX_LENGTH, 0},
    {ERR_BOOT_WRONG_CMD, {0x01, 0x00, 0x00, 0x00}, ERR_BOOT_WRONG_CMD, 0},
    {0x1234, {}, 0x1234, 0},  // the whole 16-bit code passes through
  };

  for (const auto &c : cases)
  {
    SCOPED_TRACE(::testing::Message() << "err " << c.err << " length " << c.data.size());
    boot_info_t info;

    memLinkReset();
    memLinkAddReply(BOOT_CMD_INFO, c.err, c.data);
    // Filled with a non-zero pattern so that a mode of 0 after a failure proves the client cleared
    // it.
    memset(&info, 0xA5, sizeof(info));
    EXPECT_EQ(bootCmdReadInfo(&info, 500), c.expect);
    EXPECT_EQ(info.mode, c.expect_mode);
    // One write in every case: neither a refusal nor a wrong length makes read info ask again. The
    // ten bytes expected below add up to 0x100, as the last one is a checksum that brings the
    // 8-bit sum to zero.
    ASSERT_EQ(memLink()->writes.size(), 1u);
    // The read-info request is the shortest packet there is.
    EXPECT_EQ(memLink()->writes[0],
              (std::vector<uint8_t>{0x02, 0xFD, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}));
  }
}

// Version and firmware records are taken only at their full size, 216 and 72 bytes. On a wrong
// length or a device error the caller's record is zeroed, so stale contents are not mistaken for
// an answer.
TEST_F(BootTest, RecordReadsCopyOnlyAnExactReply)
{
  std::vector<uint8_t> ver_216(216), ver_215(215), fw_72(72);

  for (size_t i = 0; i < ver_216.size(); i++)
  {
    // Runs from 1 to 216, so no byte is zero and a cleared record cannot pass for a copied one.
    ver_216[i] = (uint8_t)(i + 1);
  }
  for (size_t i = 0; i < fw_72.size(); i++)
  {
    fw_72[i] = (uint8_t)(0x80 + i);
  }

  boot_version_t version;
  memset(&version, 0xA5, sizeof(version));
  memLinkAddReply(BOOT_CMD_VERSION, OK, ver_216);
  EXPECT_EQ(bootCmdReadVersion(&version, 500), OK);
  EXPECT_EQ(memcmp(&version, ver_216.data(), 216), 0);

  memset(&version, 0xA5, sizeof(version));
  memLinkAddReply(BOOT_CMD_VERSION, OK, ver_215);
  EXPECT_EQ(bootCmdReadVersion(&version, 500), ERR_CMD_RX_LENGTH);
  EXPECT_TRUE(memLinkAllZero(&version, sizeof(version)));

  firm_ver_t firm;
  memset(&firm, 0xA5, sizeof(firm));
  memLinkAddReply(BOOT_CMD_FW_VER, OK, fw_72);
  EXPECT_EQ(bootCmdFirmVersion(&firm, 500), OK);
  EXPECT_EQ(memcmp(&firm, fw_72.data(), 72), 0);

  memset(&firm, 0xA5, sizeof(firm));
  // The refusal comes with a full-sized, non-zero payload, so the all-zero check below shows that
  // the data of a refused reply is not copied.
  memLinkAddReply(BOOT_CMD_FW_VER, ERR_BOOT_INVALID_FW, fw_72);
  EXPECT_EQ(bootCmdFirmVersion(&firm, 500), ERR_BOOT_INVALID_FW);
  EXPECT_TRUE(memLinkAllZero(&firm, sizeof(firm)));

  // Four calls, four requests: a wrong length or a refusal is not retried here. Requests 0 and 1
  // belong to the version reads, 2 and 3 to the firmware reads.
  ASSERT_EQ(memLink()->writes.size(), 4u);
  EXPECT_EQ(memLinkRequestCmd(0), BOOT_CMD_VERSION);
  EXPECT_EQ(memLinkRequestCmd(2), BOOT_CMD_FW_VER);
}

TEST_F(BootTest, SilenceTimesOutAndZeroesTheRecord)
{
  boot_version_t version;

  memset(&version, 0xA5, sizeof(version));
  memLinkAddSilence();
  uint32_t pre_time = millis();
  EXPECT_EQ(bootCmdReadVersion(&version, 60), ERR_CMD_RX_TIMEOUT);
  // The unsigned difference stays right even if millis() wraps between the two readings.
  EXPECT_GE(millis() - pre_time, 60u);
  EXPECT_TRUE(memLinkAllZero(&version, sizeof(version)));
}

// The payload is the address and the length, each 4 bytes little-endian, then the data: 0x12345678
// goes out as 78 56 34 12, the length 5 as 05 00 00 00, 13 bytes in all.
TEST_F(BootTest, WriteSendsAddressLengthAndData)
{
  std::vector<uint8_t> data = {0x11, 0x22, 0x33, 0x44, 0x55};

  memLinkAddReply(BOOT_CMD_FW_WRITE, OK, {});
  EXPECT_EQ(bootCmdFirmWrite(0x12345678, data.data(), (uint32_t)data.size(), 500), OK);
  ASSERT_EQ(memLink()->writes.size(), 1u);
  EXPECT_EQ(memLinkRequestCmd(0), BOOT_CMD_FW_WRITE);
  EXPECT_EQ(memLinkRequestData(0),
            (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12, 0x05, 0x00, 0x00, 0x00,
                                  0x11, 0x22, 0x33, 0x44, 0x55}));
}

TEST_F(BootTest, WriteRetriesUpToThreeTimesWithPauses)
{
  std::vector<uint8_t> data(256, 0x5A);

  // Refused twice, then accepted: three identical requests, two pauses.
  memLinkAddReply(BOOT_CMD_FW_WRITE, ERR_BOOT_FLASH_WRITE, {});
  // A different code from the first refusal, which shows that the retry does not depend on one
  // particular error.
  memLinkAddReply(BOOT_CMD_FW_WRITE, ERR_BOOT_BUF_OVF, {});
  memLinkAddReply(BOOT_CMD_FW_WRITE, OK, {});
  uint32_t pre_time = millis();
  EXPECT_EQ(bootCmdFirmWrite(1024, data.data(), 256, 500), OK);
  // Two pauses in at least 20 ms, so 10 ms each; the second half expects 30 ms for three. Only
  // lower bounds are checked, as a busy machine may take longer.
  EXPECT_GE(millis() - pre_time, 20u);
  ASSERT_EQ(memLink()->writes.size(), 3u);
  EXPECT_EQ(memLink()->writes[0], memLink()->writes[1]);
  EXPECT_EQ(memLink()->writes[0], memLink()->writes[2]);

  // Refused three times: the third answer's code, after three pauses.
  memLinkReset();
  memLinkAddReply(BOOT_CMD_FW_WRITE, ERR_BOOT_FLASH_WRITE, {});
  memLinkAddReply(BOOT_CMD_FW_WRITE, ERR_BOOT_BUF_OVF, {});
  memLinkAddReply(BOOT_CMD_FW_WRITE, ERR_BOOT_WRONG_RANGE, {});
  memLinkAddReply(BOOT_CMD_FW_WRITE, OK, {});  // must never be asked for
  pre_time = millis();
  // Each refusal has its own code, so the result tells which answer was returned: the last, not
  // the first.
  EXPECT_EQ(bootCmdFirmWrite(1024, data.data(), 256, 500), ERR_BOOT_WRONG_RANGE);
  EXPECT_GE(millis() - pre_time, 30u);
  EXPECT_EQ(memLink()->writes.size(), 3u);
}

// A reply with a bad checksum and no reply at all each use up one of the three attempts, so the
// good answer arrives on the last one. The silent attempt costs its whole 80 ms time-out.
TEST_F(BootTest, WriteCountsDamagedRepliesAsFailedAttempts)
{
  uint8_t data[4] = {1, 2, 3, 4};

  memLinkAddDamagedReply(BOOT_CMD_FW_WRITE);
  memLinkAddSilence();
  memLinkAddReply(BOOT_CMD_FW_WRITE, OK, {});
  EXPECT_EQ(bootCmdFirmWrite(0, data, 4, 80), OK);
  EXPECT_EQ(memLink()->writes.size(), 3u);
}

TEST_F(BootTest, WriteRefusesDataThatCannotFitOnePacket)
{
  // One byte too many: 2041 bytes and the 8-byte address and length make 2049, over the 2048 a
  // packet can carry.
  std::vector<uint8_t> data(2041, 0x11);

  EXPECT_EQ(bootCmdFirmWrite(0, data.data(), 2041, 200), ERR_CMD_MAX_LENGTH);
  EXPECT_TRUE(memLink()->writes.empty());

  // 2040 bytes still fit, with the 8-byte header.
  memLinkAddReply(BOOT_CMD_FW_WRITE, OK, {});
  EXPECT_EQ(bootCmdFirmWrite(0, data.data(), 2040, 200), OK);
  ASSERT_EQ(memLink()->writes.size(), 1u);
  EXPECT_EQ(memLinkRequestData(0).size(), 2048u);
}

// The payload is always 68 bytes: the name in a 64-byte field padded with zeros, then the size as
// 4 little-endian bytes. The size 1000 is 0x3E8, hence E8 03 at offsets 64 and 65.
TEST_F(BootTest, BeginSendsPaddedNameAndRetriesWithoutPause)
{
  boot_begin_t begin;

  // The whole name field is sent, so the bytes behind the short name must be cleared first.
  memset(&begin, 0, sizeof(begin));
  strcpy(begin.fw_name, "fw.bin");
  begin.fw_size = 1000;

  memLinkAddReply(BOOT_CMD_FW_BEGIN, OK, {});
  EXPECT_EQ(bootCmdFirmBegin(&begin, 500), OK);
  ASSERT_EQ(memLink()->writes.size(), 1u);
  std::vector<uint8_t> expect(68, 0);
  memcpy(expect.data(), "fw.bin", 6);
  expect[64] = 0xE8;
  expect[65] = 0x03;
  EXPECT_EQ(memLinkRequestData(0), expect);

  memLinkReset();
  for (int i = 0; i < 3; i++)
  {
    // Three consecutive codes, so the expected ERR_BOOT_FLASH_ERASE + 2 can only come from the
    // third answer. The OK queued after them would be returned if a fourth attempt were made.
    memLinkAddReply(BOOT_CMD_FW_BEGIN, (uint16_t)(ERR_BOOT_FLASH_ERASE + i), {});
  }
  memLinkAddReply(BOOT_CMD_FW_BEGIN, OK, {});
  EXPECT_EQ(bootCmdFirmBegin(&begin, 500), ERR_BOOT_FLASH_ERASE + 2);
  ASSERT_EQ(memLink()->writes.size(), 3u);
  EXPECT_EQ(memLinkRequestData(2), expect);
}

TEST_F(BootTest, SimpleCommandsSendTheirCodeAndReturnTheDeviceCode)
{
  struct
  {
    uint16_t cmd;
    // Fits the commands whose only argument is the time-out; erase also takes an address and a
    // length and is checked after the loop.
    uint16_t (*p_func)(uint32_t);
  } cases[] = {
    {BOOT_CMD_FW_VERIFY, bootCmdFirmVerify},
    {BOOT_CMD_FW_UPDATE, bootCmdFirmUpdate},
    {BOOT_CMD_FW_JUMP, bootCmdFirmJump},
    {BOOT_CMD_FW_END, bootCmdFirmEnd},
  };

  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.cmd);
    memLinkReset();
    memLinkAddReply(c.cmd, OK, {});
    // The second call is refused, and the two writes counted below show that these commands are
    // sent once per call, without a retry.
    memLinkAddReply(c.cmd, ERR_BOOT_FW_CRC, {});
    EXPECT_EQ(c.p_func(500), OK);
    EXPECT_EQ(c.p_func(500), ERR_BOOT_FW_CRC);
    ASSERT_EQ(memLink()->writes.size(), 2u);
    EXPECT_EQ(memLinkRequestCmd(0), c.cmd);
    EXPECT_TRUE(memLinkRequestData(0).empty());
  }

  memLinkReset();
  memLinkAddReply(BOOT_CMD_FW_ERASE, ERR_BOOT_FLASH_ERASE, {});
  EXPECT_EQ(bootCmdFirmErase(0, 2024, 500), ERR_BOOT_FLASH_ERASE);
  ASSERT_EQ(memLink()->writes.size(), 1u);
  EXPECT_EQ(memLinkRequestCmd(0), BOOT_CMD_FW_ERASE);
  // Address 0, then the length 2024, which is 0x7E8 and so goes out as E8 07 00 00.
  EXPECT_EQ(memLinkRequestData(0), (std::vector<uint8_t>{0, 0, 0, 0, 0xE8, 0x07, 0, 0}));
}

// A read answer carries no address; the least the client can check is that
// it holds exactly the bytes asked for. Anything else is a failed attempt,
// retried as a write is, and leaves the caller's buffer untouched.
TEST_F(BootTest, ReadTakesOnlyAnExactAnswerAndRetries)
{
  std::vector<uint8_t> reply(300);
  // The last 16 bytes lie beyond the 128 asked for and catch a copy that runs past the caller's
  // length.
  uint8_t              buf[128 + 16];

  for (size_t i = 0; i < reply.size(); i++)
  {
    reply[i] = (uint8_t)i;
  }
  std::vector<uint8_t> exact(reply.begin(), reply.begin() + 128);
  std::vector<uint8_t> shorter(reply.begin(), reply.begin() + 127);
  // clang-format off
  struct
  {
    const char *name;
    // Error code and data of each reply, in the order the attempts receive them.
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> replies;
    uint16_t expect;
    // Attempts expected, at most three. In "always long" the fourth reply is a good one that must
    // stay unused.
    size_t   requests;
  } cases[] = {
    {"exact", {{OK, exact}}, OK, 1},
    {"short then exact", {{OK, shorter}, {OK, exact}}, OK, 2},
    {"long, refused, then exact", {{OK, reply}, {ERR_BOOT_WRONG_RANGE, {}}, {OK, exact}}, OK, 3},
    {"always long", {{OK, reply}, {OK, reply}, {OK, reply}, {OK, exact}}, ERR_CMD_RX_LENGTH, 3},
    {"always short", {{OK, shorter}, {OK, shorter}, {OK, shorter}}, ERR_CMD_RX_LENGTH, 3},
    {"always refused", {{ERR_BOOT_WRONG_RANGE, exact}, {ERR_BOOT_WRONG_RANGE, exact}, {ERR_BOOT_WRONG_RANGE, exact}},
     ERR_BOOT_WRONG_RANGE, 3},
  };
  // clang-format on

  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    memLinkReset();
    for (const auto &r : c.replies)
    {
      memLinkAddReply(BOOT_CMD_FW_READ, r.first, r.second);
    }
    // The first 128 reply bytes are 0 to 127, so 0xEE cannot come from a copy of them.
    memset(buf, 0xEE, sizeof(buf));
    EXPECT_EQ(bootCmdFirmRead(0x400, buf, 128, 500), c.expect);
    ASSERT_EQ(memLink()->writes.size(), c.requests);
    for (size_t i = 0; i < c.requests; i++)
    {
      EXPECT_EQ(memLinkRequestCmd(i), BOOT_CMD_FW_READ);
      // The same request each time: address 0x400 as 00 04 00 00 and length 128 as 80 00 00 00.
      EXPECT_EQ(memLinkRequestData(i), (std::vector<uint8_t>{0x00, 0x04, 0, 0, 0x80, 0, 0, 0}));
    }
    if (c.expect == OK)
    {
      EXPECT_EQ(memcmp(buf, exact.data(), 128), 0);
    }
    else
    {
      EXPECT_TRUE(std::all_of(buf, buf + 128, [](uint8_t b) { return b == 0xEE; })) << "a failed read copied bytes";
    }
    for (size_t i = 128; i < sizeof(buf); i++)
    {
      ASSERT_EQ(buf[i], 0xEE) << "byte " << i;
    }
  }

  // More than one answer can carry: refused before anything is sent.
  memLinkReset();
  std::vector<uint8_t> big(CMD_MAX_DATA_LENGTH + 1);
  EXPECT_EQ(bootCmdFirmRead(0, big.data(), (uint32_t)big.size(), 500), ERR_CMD_MAX_LENGTH);
  EXPECT_TRUE(memLink()->writes.empty());
}

TEST_F(BootTest, DeInitClosesTheLinkAndDriverIsReachable)
{
  // Compares a callback instead of the drivers' addresses, so the check holds whether the driver
  // is kept by pointer or as a copy.
  EXPECT_EQ(bootGetDriver()->open, memLinkDriver()->open);
  EXPECT_EQ(memLinkCloseCount(), 0);
  EXPECT_TRUE(bootDeInit());
  EXPECT_EQ(memLinkCloseCount(), 1);

  // A closed link sends nothing and reports a time-out.
  EXPECT_EQ(bootCmdFirmVerify(20), ERR_CMD_RX_TIMEOUT);
  EXPECT_TRUE(memLink()->writes.empty());
}

// A device that does not echo (answers carry code 0): the check before
// verify and update takes read info's answer only if it comes next, whole,
// with its 4 bytes; only a time-out is tried again.
TEST_F(BootTest, SyncTakesOnlyReadInfosOwnAnswer)
{
  struct reply_t
  {
    int      length;  // -1: no answer
    uint16_t err;
  };
  struct
  {
    const char          *name;
    std::vector<reply_t> replies;
    // A refusal by the device also becomes ERR_CMD_OUT_OF_STEP; its own code is not passed on.
    uint16_t             expect;
    // An answer of whatever kind ends the check after one request; only silence leads to another,
    // up to three.
    size_t               requests;
  } cases[] = {
    {"answered", {{4, OK}}, OK, 1},
    {"answered after a time-out", {{-1, OK}, {4, OK}}, OK, 2},
    {"another answer first", {{0, OK}, {4, OK}}, ERR_CMD_OUT_OF_STEP, 1},
    {"refused", {{4, ERR_BOOT_WRONG_CMD}}, ERR_CMD_OUT_OF_STEP, 1},
    {"unanswered", {{-1, OK}, {-1, OK}, {-1, OK}}, ERR_CMD_RX_TIMEOUT, 3},
  };

  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    memLinkReset();
    // A case may leave the link out of step, so each one starts on a newly bound link.
    ASSERT_TRUE(memLinkBindBoot());
    for (const reply_t &r : c.replies)
    {
      if (r.length < 0)
      {
        memLinkAddSilence();
      }
      else
      {
        // Code 0 matches no request's code, so the client goes on treating the device as one that
        // does not echo.
        memLinkAddReply(0, r.err, std::vector<uint8_t>((size_t)r.length, 0));
      }
    }
    EXPECT_EQ(bootCmdSync(30), c.expect);
    EXPECT_EQ(memLink()->writes.size(), c.requests);
  }
}

// An answer of read info's length taken by another command (not the one
// right after read info, whose wait drops it as read info's) is read info's
// come late: the link is out of step from then on, whatever the check gets.
// Once the device has echoed a request's code, answers are matched by it and
// nothing is counted.
TEST_F(BootTest, AnswerOfReadInfosLengthToAnotherCommandIsOutOfStep)
{
  const std::vector<uint8_t> mode = {0, 0, 0, 0};
  boot_info_t                info;

  memLinkAddReply(0, OK, mode);
  ASSERT_EQ(bootCmdReadInfo(&info, 30), OK);
  // Puts another command between read info and verify; without it, the 4-byte answer below would
  // be dropped as read info's late one.
  memLinkAddReply(0, OK, {});
  ASSERT_EQ(bootCmdFirmEnd(30), OK);
  EXPECT_TRUE(bootIsInStep());
  memLinkAddReply(0, OK, mode);
  // The call itself still reports OK, since the first packet counts as the answer; only
  // bootIsInStep() shows that something is wrong.
  EXPECT_EQ(bootCmdFirmVerify(30), OK);
  EXPECT_FALSE(bootIsInStep());
  memLinkAddReply(0, OK, mode);
  // Even a proper 4-byte answer cannot bring the link back in step.
  EXPECT_EQ(bootCmdSync(30), ERR_CMD_OUT_OF_STEP);

  memLinkReset();
  // Binding anew gives a link that is in step and has seen no echo, ready for the second half.
  ASSERT_TRUE(memLinkBindBoot());
  memLinkAddReply(BOOT_CMD_FW_END, OK, {});
  EXPECT_EQ(bootCmdFirmEnd(30), OK);
  EXPECT_TRUE(bootIsEcho());
  // The same 4 data bytes as before, but under verify's own code, so they are not taken for read
  // info's.
  memLinkAddReply(BOOT_CMD_FW_VERIFY, OK, mode);
  EXPECT_EQ(bootCmdFirmVerify(30), OK);
  EXPECT_TRUE(bootIsInStep());
}

}  // namespace
