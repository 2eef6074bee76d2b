// Receiver state machine under arbitrary bytes and arbitrary gaps.
//
// Input: chunks, each a control byte then its bytes. Control bits 7..5 pick
// the clock advance before the chunk (table below, wrap-around included);
// bits 4..0 give the chunk length 0..30, or 31 for the rest of the input.
// Every completed packet is echoed back through cmdSendResp from the link's
// own buffer, which exercises the in-place send.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <deque>

#include "cmd.h"

typedef struct
{
  cmd_t   cmd;
  uint8_t guard[64];  // overruns past the record land here
} fuzz_link_t;

static fuzz_link_t         link_rec;
static std::deque<uint8_t> rx;
static uint32_t            fake_ms;
static uint32_t            tx_len;
static uint8_t             tx_sum;

static const uint32_t gap_table[8] = {0, 1, 50, 99, 100, 101, 1000, 0x80000000u};

static uint64_t fuzzClock(void) { return (uint64_t)fake_ms * 1000U; }  // millis() reads fake_ms
static bool     fuzzOpen(void *) { return true; }
static bool     fuzzClose(void *) { return true; }
static uint32_t fuzzAvailable(void *) { return (uint32_t)rx.size(); }
static bool     fuzzFlush(void *) { return true; }  // keep the input for the receiver
static uint8_t  fuzzRead(void *)
{
  uint8_t b = rx.front();
  rx.pop_front();
  return b;
}
static uint32_t fuzzWrite(void *, uint8_t *p_data, uint32_t length)
{
  tx_len = length;
  tx_sum = 0;
  for (uint32_t i = 0; i < length; i++)
  {
    tx_sum += p_data[i];
  }
  return length;
}
static bool fuzzIoctl(uint32_t, void *, uint32_t) { return false; }

static void fuzzCheck(bool ok)
{
  if (!ok)
  {
    abort();
  }
}

static void fuzzCheckInvariants(const cmd_t *p_cmd)
{
  fuzzCheck(p_cmd->state <= CMD_STATE_WAIT_CHECKSUM);
  fuzzCheck(p_cmd->packet.data == &p_cmd->packet.buffer[9]);
  if (p_cmd->state == CMD_STATE_WAIT_DATA)
  {
    fuzzCheck(p_cmd->packet.length >= 1 && p_cmd->packet.length <= CMD_MAX_DATA_LENGTH);
    fuzzCheck(p_cmd->index < p_cmd->packet.length);
  }
  for (uint8_t g : link_rec.guard)
  {
    fuzzCheck(g == 0xA5);
  }
}

static void fuzzOnPacket(cmd_t *p_cmd)
{
  cmd_packet_t *p = &p_cmd->packet;

  // The receiver's own verdict on a length; a device may send the same
  // code in a packet of its own, which is then an ordinary packet.
  if (p->err_code == ERR_CMD_MAX_LENGTH && p->length > CMD_MAX_DATA_LENGTH)
  {
    return;
  }
  fuzzCheck(p->length <= CMD_MAX_DATA_LENGTH);
  fuzzCheck(p->err_code == ERR_CMD_CHECKSUM || p->check_sum == p->check_sum_recv);
  fuzzCheck(cmdSendResp(p_cmd, p->cmd, p->err_code, p->data, p->length));
  fuzzCheck(tx_len == (uint32_t)p->length + 10 && tx_sum == 0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static cmd_driver_t drv   = {{0}, fuzzOpen, fuzzClose, fuzzAvailable, fuzzFlush, fuzzRead, fuzzWrite, fuzzIoctl};
  cmd_t              *p_cmd = &link_rec.cmd;
  size_t              pos   = 0;

  bspSetClockSource(fuzzClock);
  memset(&link_rec, 0, sizeof(link_rec));
  memset(link_rec.guard, 0xA5, sizeof(link_rec.guard));
  rx.clear();
  fake_ms = 0xFFFFFF00u;  // wraps early in longer runs
  cmdInit(p_cmd, &drv);
  cmdOpen(p_cmd);

  while (pos < size)
  {
    uint8_t ctl = data[pos++];
    size_t  len = (ctl & 0x1F) == 0x1F ? size - pos : (size_t)(ctl & 0x1F);
    if (len > size - pos)
    {
      len = size - pos;
    }
    fake_ms += gap_table[ctl >> 5];
    rx.insert(rx.end(), data + pos, data + pos + len);
    pos += len;
    // The receiver may hand back control after a slice of the clock with
    // bytes still waiting; each call takes a byte, so it is called until
    // the chunk is read.
    do
    {
      while (cmdReceivePacket(p_cmd))
      {
        fuzzCheckInvariants(p_cmd);
        fuzzOnPacket(p_cmd);
      }
      fuzzCheckInvariants(p_cmd);
    } while (!rx.empty());
  }
  return 0;
}
