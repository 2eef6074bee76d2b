#include "sim_link.h"

#include <string.h>

#include <deque>
#include <vector>

#include "sim_os.h"

typedef struct
{
  sim_port_t          *p_port;
  uint32_t             pace_bps;     // bytes per second, 0: unpaced
  std::deque<uint8_t>  staged;       // arrived, still "on the line"
  std::deque<uint8_t>  rx;           // ready for the receiver
  uint64_t             rx_clock_us;  // time the staged run began to arrive
  uint64_t             rx_done;      // bytes of that run already arrived
  uint64_t             tx_free_us;   // time the line is free for the next byte out
  uint32_t             spin_us;      // how long before a byte is due the clock is watched
  uint8_t              out[CMD_MAX_PACKET_LENGTH];
  uint32_t             out_len;
  std::vector<uint8_t> held;         // answers that go out ahead of the next one
  uint8_t              answer_type;  // framing of answers
  int32_t              answer_cmd;   // -1: the request's code
  uint32_t             noise_seed;
  cmd_driver_t         driver;
  cmd_t                cmd;
} sim_link_t;

#define SIM_LINK_NOISE_STREAM 4096
#define SIM_LINK_LOG_TEXT     "devsim: log"

// A timed sleep ends some tens of microseconds late; a paced line stops
// sleeping this long before a byte is due and watches the clock instead
// (unless it was asked to sleep).
#define SIM_LINK_SPIN_US 100

static sim_link_t sim_link;
static uint8_t    sim_link_rx_buf[65536];

static bool simLinkOpen(void *args)
{
  (void)args;
  return true;
}

static bool simLinkClose(void *args)
{
  (void)args;
  return true;
}

static uint32_t simLinkAvailable(void *args)
{
  (void)args;
  return (uint32_t)sim_link.rx.size();
}

// A device does not throw away requests when it answers: a retry sent
// while an answer is delayed must still be seen.
static bool simLinkFlush(void *args)
{
  (void)args;
  return true;
}

static uint8_t simLinkRead(void *args)
{
  (void)args;
  uint8_t b = sim_link.rx.front();
  sim_link.rx.pop_front();
  return b;
}

// The link assembles the answer here; faults may alter it before it goes out.
static uint32_t simLinkWrite(void *args, uint8_t *p_data, uint32_t length)
{
  (void)args;
  if (length > sizeof(sim_link.out))
  {
    return 0;
  }
  memcpy(sim_link.out, p_data, length);
  sim_link.out_len = length;
  return length;
}

static bool simLinkIoctl(uint32_t ctl, void *p_data, uint32_t length)
{
  (void)ctl;
  (void)p_data;
  (void)length;
  return false;
}

bool simLinkInit(sim_port_t *p_port, uint32_t pace_baud, bool pace_sleep)
{
  cmd_driver_t *p_drv = &sim_link.driver;

  sim_link.p_port      = p_port;
  sim_link.spin_us     = pace_sleep ? 0 : SIM_LINK_SPIN_US;
  sim_link.pace_bps    = pace_baud / 10;
  sim_link.answer_type = PKT_TYPE_RESP;
  sim_link.answer_cmd  = -1;
  sim_link.noise_seed  = 0x2545F491u;
  if (pace_baud > 0 && sim_link.pace_bps == 0)
  {
    sim_link.pace_bps = 1;
  }
  memset(p_drv->args, 0, sizeof(p_drv->args));
  p_drv->open      = simLinkOpen;
  p_drv->close     = simLinkClose;
  p_drv->available = simLinkAvailable;
  p_drv->flush     = simLinkFlush;
  p_drv->read      = simLinkRead;
  p_drv->write     = simLinkWrite;
  p_drv->ioctl     = simLinkIoctl;
  cmdInit(&sim_link.cmd, p_drv);
  return cmdOpen(&sim_link.cmd);
}

// Releases staged bytes no faster than the paced line would deliver them.
static void simLinkRelease(void)
{
  if (sim_link.pace_bps == 0)
  {
    sim_link.rx.insert(sim_link.rx.end(), sim_link.staged.begin(), sim_link.staged.end());
    sim_link.staged.clear();
    return;
  }
  uint64_t now = simOsNowUs();
  if (now <= sim_link.rx_clock_us)
  {
    return;
  }
  // Byte k (from 1) of the run has arrived once k / rate seconds passed.
  uint64_t total   = (now - sim_link.rx_clock_us) * sim_link.pace_bps / 1000000ULL;
  uint64_t arrived = total > sim_link.rx_done ? total - sim_link.rx_done : 0;
  uint64_t n       = arrived < sim_link.staged.size() ? arrived : sim_link.staged.size();
  for (uint64_t i = 0; i < n; i++)
  {
    sim_link.rx.push_back(sim_link.staged.front());
    sim_link.staged.pop_front();
  }
  sim_link.rx_done += n;
}

// How long a poll may sleep: not at all while the receiver has bytes, and
// on a paced line only until shortly before the last staged byte is due (at
// most 1 ms, so the receiver sees the bytes as they arrive); idle, as long
// as the caller allows.
static uint32_t simLinkWaitUs(uint32_t wait_us)
{
  if (!sim_link.rx.empty())
  {
    return 0;
  }
  if (sim_link.staged.empty())
  {
    return wait_us;
  }
  uint64_t run = sim_link.rx_done + sim_link.staged.size();
  uint64_t due = sim_link.rx_clock_us + (run * 1000000ULL + sim_link.pace_bps - 1) / sim_link.pace_bps;
  uint64_t now = simOsNowUs();
  if (due <= now + sim_link.spin_us)
  {
    return 0;
  }
  return due - now - sim_link.spin_us < 1000U ? (uint32_t)(due - now - sim_link.spin_us) : 1000U;
}

int32_t simLinkPoll(uint32_t wait_us)
{
  sim_port_t *p_port = sim_link.p_port;

  int32_t n = p_port->recv(p_port, sim_link_rx_buf, sizeof(sim_link_rx_buf), simLinkWaitUs(wait_us));
  if (n < 0)
  {
    return -1;
  }
  if (n > 0)
  {
    // Each receive of a packet transport carries one whole packet: a
    // truncated one must not swallow the start of the next.
    if (p_port->is_packet && sim_link.staged.empty() && sim_link.rx.empty())
    {
      sim_link.cmd.state = CMD_STATE_WAIT_STX0;
    }
    if (sim_link.staged.empty())
    {
      sim_link.rx_clock_us = simOsNowUs();
      sim_link.rx_done     = 0;
    }
    sim_link.staged.insert(sim_link.staged.end(), sim_link_rx_buf, sim_link_rx_buf + n);
  }
  simLinkRelease();
  return n;
}

cmd_packet_t *simLinkReceive(void)
{
  if (cmdReceivePacket(&sim_link.cmd))
  {
    return &sim_link.cmd.packet;
  }
  return nullptr;
}

static void simLinkWaitUntil(uint64_t at_us)
{
  uint64_t now = simOsNowUs();

  if (at_us > now + sim_link.spin_us)
  {
    simOsSleepUs((uint32_t)(at_us - now - sim_link.spin_us));
  }
  while ((now = simOsNowUs()) < at_us)
  {
    if (sim_link.spin_us == 0)
    {
      simOsSleepUs((uint32_t)(at_us - now));
    }
  }
}

// Writes one piece; on a paced line, in 1 ms slices at the line's rate.
static bool simLinkSendPiece(const uint8_t *p_data, uint32_t length)
{
  sim_port_t *p_port = sim_link.p_port;

  if (sim_link.pace_bps == 0)
  {
    return p_port->send(p_port, p_data, length);
  }
  uint32_t slice = sim_link.pace_bps / 1000;
  if (slice == 0)
  {
    slice = 1;
  }
  uint64_t now = simOsNowUs();
  if (sim_link.tx_free_us < now)
  {
    sim_link.tx_free_us = now;
  }
  while (length > 0)
  {
    uint32_t len = length < slice ? length : slice;
    // A slice is sent when its last byte would have crossed the line.
    sim_link.tx_free_us += ((uint64_t)len * 1000000ULL + sim_link.pace_bps - 1) / sim_link.pace_bps;
    simLinkWaitUntil(sim_link.tx_free_us);
    if (!p_port->send(p_port, p_data, len))
    {
      return false;
    }
    p_data += len;
    length -= len;
  }
  return true;
}

void simLinkAnswerForm(uint8_t type, int32_t cmd)
{
  sim_link.answer_type = type;
  sim_link.answer_cmd  = cmd;
}

// Assembles one packet and appends its wire bytes to p_burst.
static bool simLinkFrame(std::vector<uint8_t> *p_burst, uint8_t type, uint16_t cmd, uint16_t err,
                         const uint8_t *p_data, uint32_t length)
{
  sim_link.out_len = 0;
  if (!cmdSend(&sim_link.cmd, (CmdType_t)type, cmd, err, (uint8_t *)p_data, length))
  {
    return false;
  }
  p_burst->insert(p_burst->end(), sim_link.out, sim_link.out + sim_link.out_len);
  return true;
}

// Sends bytes whole, or in two halves gap_ms apart.
static bool simLinkSendSplit(const std::vector<uint8_t> &bytes, uint32_t gap_ms)
{
  if (gap_ms > 0 && bytes.size() > 1)
  {
    uint32_t half = (uint32_t)bytes.size() / 2;
    if (!simLinkSendPiece(bytes.data(), half))
    {
      return false;
    }
    simOsSleepMs(gap_ms);
    return simLinkSendPiece(bytes.data() + half, (uint32_t)bytes.size() - half);
  }
  return simLinkSendPiece(bytes.data(), (uint32_t)bytes.size());
}

bool simLinkAnswer(uint16_t cmd, const sim_reply_t *p_reply, const sim_answer_plan_t *p_plan)
{
  std::vector<uint8_t> answer;
  std::vector<uint8_t> burst;
  uint16_t             code = sim_link.answer_cmd < 0 ? cmd : (uint16_t)sim_link.answer_cmd;

  if (p_plan->drop)
  {
    return true;
  }
  uint32_t length = p_plan->cut && p_reply->length > 0 ? p_reply->length - 1 : p_reply->length;
  uint8_t  type   = p_plan->type >= 0 ? (uint8_t)p_plan->type : sim_link.answer_type;
  if (!simLinkFrame(&answer, type, code, p_reply->err, p_reply->data, length))
  {
    return false;
  }
  if (p_plan->corrupt)
  {
    answer.back() ^= 0xFF;
  }
  if (p_plan->overlong)
  {
    answer[7] = (uint8_t)((CMD_MAX_DATA_LENGTH + 1) >> 0);
    answer[8] = (uint8_t)((CMD_MAX_DATA_LENGTH + 1) >> 8);
  }
  if (p_plan->hold)
  {
    sim_link.held.insert(sim_link.held.end(), answer.begin(), answer.end());
    return true;
  }
  burst.swap(sim_link.held);
  if (p_plan->log &&
      !simLinkFrame(&burst, PKT_TYPE_LOG, code, OK, (const uint8_t *)SIM_LINK_LOG_TEXT, sizeof(SIM_LINK_LOG_TEXT) - 1))
  {
    return false;
  }
  burst.insert(burst.end(), answer.begin(), answer.end());
  if (p_plan->duplicate)
  {
    sim_link.held = answer;
  }

  if (p_plan->delay_ms > 0 && !simOsSleepMs(p_plan->delay_ms))
  {
    return true;
  }
  // A repeated answer goes out once more on its own (its own datagram on UDP).
  return simLinkSendSplit(burst, p_plan->split_gap_ms) &&
         (!p_plan->repeat || simLinkSendSplit(answer, p_plan->split_gap_ms));
}

uint32_t simLinkNoiseGapMs(void)
{
  return sim_link.p_port->send_unit > 0 ? 1 : 0;
}

bool simLinkNoise(void)
{
  sim_port_t *p_port = sim_link.p_port;
  uint8_t     noise[SIM_LINK_NOISE_STREAM];
  uint32_t    length = SIM_LINK_NOISE_STREAM;

  if (p_port->send_unit > 0 && p_port->send_unit < length)
  {
    length = p_port->send_unit;
  }
  if (!p_port->has_peer)
  {
    return true;  // nobody to send to yet
  }
  for (uint32_t i = 0; i < length; i++)
  {
    // xorshift32: cheap bytes with no pattern a receiver could lock onto.
    uint32_t x = sim_link.noise_seed;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    sim_link.noise_seed = x;
    noise[i]            = (uint8_t)x == CMD_STX0 ? (uint8_t)(CMD_STX0 + 1) : (uint8_t)x;
  }
  return simLinkSendPiece(noise, length);
}
