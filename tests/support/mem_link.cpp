/*
 * Plays the far end of the packet link from memory behind a driver table of callbacks. The
 * callbacks and the helpers share one static record: a test scripts replies in it, the client
 * under test reads and writes through the driver, and the test then looks at the kept writes and
 * calls. With pull and send set, the same callbacks carry a real line instead. memLinkReset
 * belongs before each new script, as the record outlives a test.
 */
#include "mem_link.h"

#include <algorithm>

#include "boot.h"
#include "le_bytes.h"

static mem_link_t mem_link;

static bool memOpen(void *)
{
  mem_link.calls.push_back("open");
  return mem_link.open_ok;
}

static bool memClose(void *)
{
  mem_link.calls.push_back("close");
  return true;
}

static uint32_t memAvailable(void *)
{
  // The line is asked only once rx has run dry, with a wait of 1 ms, so a caller that polls does
  // not spin at full speed.
  if (mem_link.rx.empty() && mem_link.pull != nullptr)
  {
    mem_link.pull(&mem_link.rx, 1);
  }
  // With noise set there is always one byte to read, and memRead makes it up when rx is empty.
  return mem_link.noise ? 1 : (uint32_t)mem_link.rx.size();
}

// A real line is drained until it stays quiet.
static bool memFlush(void *)
{
  mem_link.calls.push_back("flush");
  do
  {
    mem_link.rx.clear();
    if (mem_link.pull != nullptr)
    {
      mem_link.pull(&mem_link.rx, 0);
    }
  } while (!mem_link.rx.empty());
  return true;
}

static uint8_t memRead(void *)
{
  mem_link.reads++;
  if (mem_link.rx.empty())
  {
    return 0x55;  // noise: never a start byte
  }
  uint8_t b = mem_link.rx.front();
  mem_link.rx.pop_front();
  return b;
}

static uint32_t memWrite(void *, uint8_t *p_data, uint32_t length)
{
  // The limit cuts what is recorded and sent, and the caller sees the short count. Even a cut
  // write releases a reply.
  uint32_t n = std::min(length, mem_link.write_limit);

  mem_link.calls.push_back("write");
  mem_link.writes.emplace_back(p_data, p_data + n);
  if (mem_link.send != nullptr)
  {
    return mem_link.send(p_data, n);
  }
  // This refers into the queue, so the bytes must be copied to rx before pop_front destroys them.
  const std::vector<uint8_t> &reply = mem_link.replies.empty() ? mem_link.answer : mem_link.replies.front();
  mem_link.rx.insert(mem_link.rx.end(), reply.begin(), reply.end());
  if (!mem_link.replies.empty())
  {
    mem_link.replies.pop_front();
  }
  return n;
}

static bool memIoctl(uint32_t ctl, void *p_data, uint32_t)
{
  if (ctl != CMD_CTL_RX_PENDING || mem_link.pending == -1)
  {
    return false;
  }
  // What a real line has received by now counts too.
  if (mem_link.pending == -2 && mem_link.rx.empty() && mem_link.pull != nullptr)
  {
    mem_link.pull(&mem_link.rx, 0);
  }
  ((cmd_rx_pending_t *)p_data)->count =
    mem_link.pending == -2 ? (uint32_t)mem_link.rx.size() : (uint32_t)mem_link.pending;
  return true;
}

static cmd_driver_t mem_driver = {
  {},
  memOpen,
  memClose,
  memAvailable,
  memFlush,
  memRead,
  memWrite,
  memIoctl,
};

void memLinkReset(void)
{
  mem_link = mem_link_t{};
}

mem_link_t *memLink(void)
{
  return &mem_link;
}

cmd_driver_t *memLinkDriver(void)
{
  return &mem_driver;
}

bool memLinkBindBoot(void)
{
  return bootInitDriver(&mem_driver);
}

void memLinkAddReply(uint16_t cmd, uint16_t err, const std::vector<uint8_t> &data)
{
  mem_link.replies.push_back(wirePacket(PKT_TYPE_RESP, cmd, err, data));
}

void memLinkAddDamagedReply(uint16_t cmd)
{
  std::vector<uint8_t> pkt = wirePacket(PKT_TYPE_RESP, cmd, OK, {});

  // XOR with a non-zero value always changes the byte, 0x10 to 0x4A for example, so the sum can no
  // longer match.
  pkt.back() ^= 0x5A;
  mem_link.replies.push_back(pkt);
}

void memLinkAddSilence(void)
{
  mem_link.replies.push_back({});
}

std::vector<uint8_t> memLinkLastWrite(void)
{
  return mem_link.writes.empty() ? std::vector<uint8_t>() : mem_link.writes.back();
}

uint16_t memLinkRequestCmd(size_t index)
{
  const std::vector<uint8_t> &pkt = mem_link.writes.at(index);
  // The command sits in bytes 3 and 4, low byte first; a shorter write gives 0xFFFF. An index past
  // the last write throws from at().
  return pkt.size() >= 5 ? leGet16(pkt, 3) : 0xFFFF;
}

// The request's data bytes, after checking its frame and checksum.
std::vector<uint8_t> memLinkRequestData(size_t index)
{
  const std::vector<uint8_t> &pkt    = mem_link.writes.at(index);
  // Nine header bytes, the data and one checksum byte make length + 10: two data bytes give a
  // packet of 12. Below 9 bytes length is 0, so the size test fails before any byte is indexed.
  size_t                      length = pkt.size() >= 9 ? leGet16(pkt, 7) : 0;
  uint8_t                     sum    = 0;

  if (pkt.size() != length + 10 || pkt[0] != CMD_STX0 || pkt[1] != CMD_STX1 || pkt[2] != PKT_TYPE_CMD)
  {
    return {0xDE, 0xAD};
  }
  for (uint8_t b : pkt)
  {
    sum += b;
  }
  // The checksum byte brings the 8-bit sum of the whole packet to 0: if the others add up to 0xF0,
  // it is 0x10.
  if (sum != 0)
  {
    return {0xBA, 0xD0};
  }
  return std::vector<uint8_t>(pkt.begin() + 9, pkt.begin() + 9 + (long)length);
}

int memLinkCloseCount(void)
{
  return (int)std::count(mem_link.calls.begin(), mem_link.calls.end(), "close");
}

bool memLinkAllZero(const void *p_data, size_t length)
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
