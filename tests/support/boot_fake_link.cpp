/*
 * Plays the device's side of the link from memory, through a table of driver callbacks over one
 * static record. Replies are queued as whole packets beforehand; a write stores the request and
 * moves the oldest reply into the receive bytes, which are then drained through the available and
 * read callbacks. The record outlives a single test, so fakeLinkReset has to come before a new
 * script.
 */
#include "boot_fake_link.h"

#include <deque>

#include "boot.h"

typedef struct
{
  std::vector<std::vector<uint8_t>> requests;
  std::deque<std::vector<uint8_t>>  replies;
  std::deque<uint8_t>               rx;
  int                               close_count = 0;
} fake_link_t;

static fake_link_t fake_link;

static bool fakeOpen(void *)
{
  return true;
}

static bool fakeClose(void *)
{
  fake_link.close_count++;
  return true;
}

static uint32_t fakeAvailable(void *)
{
  return (uint32_t)fake_link.rx.size();
}

// Drops only bytes already released; replies still queued stay for later writes.
static bool fakeFlush(void *)
{
  fake_link.rx.clear();
  return true;
}

// Taking the front of an empty deque is undefined, so fakeAvailable must have returned more than
// 0.
static uint8_t fakeRead(void *)
{
  uint8_t b = fake_link.rx.front();
  fake_link.rx.pop_front();
  return b;
}

static uint32_t fakeWrite(void *, uint8_t *p_data, uint32_t length)
{
  fake_link.requests.emplace_back(p_data, p_data + length);
  // One write uses up one entry, even an empty one, which is how a silence holds its place between
  // two replies.
  if (!fake_link.replies.empty())
  {
    const std::vector<uint8_t> &reply = fake_link.replies.front();
    fake_link.rx.insert(fake_link.rx.end(), reply.begin(), reply.end());
    fake_link.replies.pop_front();
  }
  return length;
}

static bool fakeIoctl(uint32_t, void *, uint32_t)
{
  return true;
}

static const cmd_driver_t fake_driver = {
  {}, fakeOpen, fakeClose, fakeAvailable, fakeFlush, fakeRead, fakeWrite, fakeIoctl,
};

void fakeLinkReset(void)
{
  fake_link.requests.clear();
  fake_link.replies.clear();
  fake_link.rx.clear();
  fake_link.close_count = 0;
}

const cmd_driver_t *fakeLinkDriver(void)
{
  return &fake_driver;
}

bool fakeLinkBindBoot(void)
{
  return bootInitDriver(&fake_driver);
}

void fakeLinkAddReply(uint16_t cmd, uint16_t err, const std::vector<uint8_t> &data)
{
  fake_link.replies.push_back(wirePacket(PKT_TYPE_RESP, cmd, err, data));
}

void fakeLinkAddDamagedReply(uint16_t cmd)
{
  std::vector<uint8_t> pkt = wirePacket(PKT_TYPE_RESP, cmd, OK, {});

  // XOR with a nonzero value changes the last byte whatever it was, so the checksum cannot match
  // by chance.
  pkt.back() ^= 0x5A;
  fake_link.replies.push_back(pkt);
}

void fakeLinkAddSilence(void)
{
  fake_link.replies.push_back({});
}

const std::vector<std::vector<uint8_t>> &fakeLinkRequests(void)
{
  return fake_link.requests;
}

uint16_t fakeLinkRequestCmd(size_t index)
{
  const std::vector<uint8_t> &pkt = fake_link.requests.at(index);
  return (uint16_t)(pkt.at(3) | (pkt.at(4) << 8));
}

// The request's data bytes, after checking its frame and checksum.
std::vector<uint8_t> fakeLinkRequestData(size_t index)
{
  const std::vector<uint8_t> &pkt = fake_link.requests.at(index);
  size_t  length = (size_t)(pkt.at(7) | (pkt.at(8) << 8));
  uint8_t sum = 0;

  // Nine bytes precede the data and one checksum byte follows it, so 3 data bytes make a packet of
  // 13.
  if (pkt.size() != length + 10 || pkt[0] != CMD_STX0 || pkt[1] != CMD_STX1 || pkt[2] != PKT_TYPE_CMD)
  {
    // A marker instead of the data lets the caller's comparison fail; a bad checksum gets a
    // different one below.
    return {0xDE, 0xAD};
  }
  for (uint8_t b : pkt)
  {
    sum += b;
  }
  if (sum != 0)
  {
    return {0xBA, 0xD0};
  }
  return std::vector<uint8_t>(pkt.begin() + 9, pkt.begin() + 9 + (long)length);
}

int fakeLinkCloseCount(void)
{
  return fake_link.close_count;
}

bool fakeLinkAllZero(const void *p_data, size_t length)
{
  const uint8_t *p = (const uint8_t *)p_data;

  for (size_t i = 0; i < length; i++)
  {
    if (p[i] != 0)
    {
      return false;
    }
  }
  return true;
}
