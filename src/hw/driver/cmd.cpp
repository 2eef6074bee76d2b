#include "cmd.h"

#include <string.h>

#include "trace.h"

// Packets looked at ahead of one send, at most: a device that floods the
// link is not waited out here.
#define CMD_STRAY_SCAN_MAX 64
// Added to the slowest answer seen for a settle: the device's answer and
// this process may each be scheduled a little late.
#define CMD_SETTLE_MARGIN_MS 20

static void cmdGuardReset(cmd_t *p_cmd)
{
  p_cmd->strays         = 0;
  p_cmd->is_retried     = false;
  p_cmd->slowest_ms     = 0;
  p_cmd->deadline_ms    = 0;
  p_cmd->has_probe      = false;
  p_cmd->probe_cmd      = 0;
  p_cmd->probe_len      = CMD_ANSWER_ANY;
  p_cmd->is_after_probe = false;
  p_cmd->has_optional   = false;
  p_cmd->optional_cmd   = 0;
}

void cmdInit(cmd_t *p_cmd, cmd_driver_t *p_driver)
{
  p_cmd->p_driver      = p_driver;
  p_cmd->packet.data   = &p_cmd->packet.buffer[9];
  p_cmd->is_init       = true;
  p_cmd->is_open       = false;
  p_cmd->state         = CMD_STATE_WAIT_STX0;
  p_cmd->is_echo       = false;
  p_cmd->rx_dropped    = 0;
  p_cmd->is_rx_counted = false;
  p_cmd->peers         = CMD_PEERS_OPEN;
  cmdGuardReset(p_cmd);
}

bool cmdOpen(cmd_t *p_cmd)
{
  cmd_driver_t *p_driver = p_cmd->p_driver;

  if (p_driver == nullptr)
  {
    return false;
  }

  p_cmd->is_open = p_driver->open(p_driver->args);
  if (p_cmd->is_open)
  {
    p_driver->flush(p_driver->args);
  }
  p_cmd->state    = CMD_STATE_WAIT_STX0;
  p_cmd->pre_time = millis();
  return p_cmd->is_open;
}

bool cmdClose(cmd_t *p_cmd)
{
  cmd_driver_t *p_driver = p_cmd->p_driver;
  bool          ret;

  if (p_driver == nullptr)
  {
    return false;
  }
  ret            = p_driver->close(p_driver->args);
  p_cmd->is_open = false;
  return ret;
}

// Feeds one byte to the receiver; true when it completes or rejects a packet.
static bool cmdReceiveByte(cmd_t *p_cmd, uint8_t rx_data)
{
  cmd_packet_t *p_packet = &p_cmd->packet;

  switch (p_cmd->state)
  {
    case CMD_STATE_WAIT_STX0:
      if (rx_data == CMD_STX0)
      {
        p_packet->check_sum = rx_data;
        p_cmd->state        = CMD_STATE_WAIT_STX1;
      }
      break;

    case CMD_STATE_WAIT_STX1:
      if (rx_data == CMD_STX1)
      {
        p_packet->check_sum += rx_data;
        p_cmd->state = CMD_STATE_WAIT_TYPE;
      }
      else
      {
        p_cmd->state = CMD_STATE_WAIT_STX0;
      }
      break;

    case CMD_STATE_WAIT_TYPE:
      p_packet->check_sum += rx_data;
      p_packet->type = (CmdType_t)rx_data;
      p_cmd->state   = CMD_STATE_WAIT_CMD_L;
      break;

    case CMD_STATE_WAIT_CMD_L:
      p_packet->check_sum += rx_data;
      p_packet->cmd = rx_data;
      p_cmd->state  = CMD_STATE_WAIT_CMD_H;
      break;

    case CMD_STATE_WAIT_CMD_H:
      p_packet->check_sum += rx_data;
      p_packet->cmd |= (uint16_t)(rx_data << 8);
      p_cmd->state = CMD_STATE_WAIT_ERR_L;
      break;

    case CMD_STATE_WAIT_ERR_L:
      p_packet->check_sum += rx_data;
      p_packet->err_code = rx_data;
      p_cmd->state       = CMD_STATE_WAIT_ERR_H;
      break;

    case CMD_STATE_WAIT_ERR_H:
      p_packet->check_sum += rx_data;
      p_packet->err_code |= (uint16_t)(rx_data << 8);
      p_cmd->state = CMD_STATE_WAIT_LENGTH_L;
      break;

    case CMD_STATE_WAIT_LENGTH_L:
      p_packet->check_sum += rx_data;
      p_packet->length = rx_data;
      p_cmd->state     = CMD_STATE_WAIT_LENGTH_H;
      break;

    case CMD_STATE_WAIT_LENGTH_H:
      p_packet->check_sum += rx_data;
      p_packet->length |= (uint16_t)(rx_data << 8);
      if (p_packet->length == 0)
      {
        p_cmd->state = CMD_STATE_WAIT_CHECKSUM;
      }
      else if (p_packet->length > CMD_MAX_DATA_LENGTH)
      {
        p_packet->err_code = ERR_CMD_MAX_LENGTH;
        p_cmd->state       = CMD_STATE_WAIT_STX0;
        return true;
      }
      else
      {
        p_cmd->index = 0;
        p_cmd->state = CMD_STATE_WAIT_DATA;
      }
      break;

    case CMD_STATE_WAIT_DATA:
      p_packet->data[p_cmd->index] = rx_data;
      p_packet->check_sum += rx_data;
      p_cmd->index++;
      if (p_cmd->index == p_packet->length)
      {
        p_cmd->state = CMD_STATE_WAIT_CHECKSUM;
      }
      break;

    case CMD_STATE_WAIT_CHECKSUM:
      p_packet->check_sum_recv = rx_data;
      p_packet->check_sum      = (uint8_t)(0 - p_packet->check_sum);
      if (p_packet->check_sum != p_packet->check_sum_recv)
      {
        p_packet->err_code = ERR_CMD_CHECKSUM;
      }
      p_cmd->state = CMD_STATE_WAIT_STX0;
      return true;

    default:
      p_cmd->state = CMD_STATE_WAIT_STX0;
      break;
  }
  return false;
}

// A packet the receiver has just completed or rejected, for the trace.
// Its header bytes are in buffer[0..8] (kept while tracing), its data
// after them, its checksum byte in check_sum_recv.
static void cmdTraceRx(cmd_t *p_cmd)
{
  cmd_packet_t *p_packet = &p_cmd->packet;

  if (p_packet->length > CMD_MAX_DATA_LENGTH)
  {
    traceEventBytes(p_packet->buffer, 9, "rejected length %u", (unsigned)p_packet->length);
  }
  else if (p_packet->check_sum != p_packet->check_sum_recv)
  {
    p_packet->buffer[9 + p_packet->length] = p_packet->check_sum_recv;
    traceEventBytes(p_packet->buffer, 10U + p_packet->length, "rejected checksum 0x%02X, expected 0x%02X",
                    (unsigned)p_packet->check_sum_recv, (unsigned)p_packet->check_sum);
  }
  else
  {
    tracePacket(TRACE_RX, (uint8_t)p_packet->type, p_packet->cmd, p_packet->err_code, p_packet->data,
                p_packet->length);
  }
}

// One received byte through the gap rule and the receiver; true when it
// completes or rejects a packet.
static bool cmdFeed(cmd_t *p_cmd, uint8_t rx_data, bool is_trace)
{
  if (millis() - p_cmd->pre_time >= CMD_RX_BYTE_TIMEOUT)
  {
    p_cmd->state = CMD_STATE_WAIT_STX0;
  }
  p_cmd->pre_time = millis();

  // The header's states are numbered by the byte they wait for: the
  // trace keeps those bytes to show a rejected packet whole.
  if (is_trace && p_cmd->state <= CMD_STATE_WAIT_LENGTH_H)
  {
    p_cmd->packet.buffer[p_cmd->state] = rx_data;
  }
  if (!cmdReceiveByte(p_cmd, rx_data))
  {
    return false;
  }
  if (is_trace)
  {
    cmdTraceRx(p_cmd);
  }
  return true;
}

bool cmdReceivePacket(cmd_t *p_cmd)
{
  cmd_driver_t *p_driver = p_cmd->p_driver;
  uint32_t      start_us;
  bool          is_trace = traceIsOn();

  if (!p_cmd->is_open)
  {
    return false;
  }

  // A line that never stops sending would hold this loop for ever: it
  // gives the caller back its deadline every slice of micros() (a whole
  // packet already waiting takes far less), and stops at once on an
  // interrupt. A test's clock that stands still never ends the slice.
  start_us = micros();
  while (!bspIsAborted() && p_driver->available(p_driver->args) > 0)
  {
    if (cmdFeed(p_cmd, p_driver->read(p_driver->args), is_trace))
    {
      return true;
    }
    if (micros() - start_us >= CMD_RX_SLICE_MS * 1000U)
    {
      break;
    }
  }
  return false;
}

// Bytes read can take without available waiting; 0 when the transport
// cannot tell.
static uint32_t cmdPending(cmd_t *p_cmd)
{
  cmd_driver_t    *p_driver = p_cmd->p_driver;
  cmd_rx_pending_t pending  = {p_driver->args, 0};

  p_cmd->is_rx_counted = p_driver->ioctl != nullptr && p_driver->ioctl(CMD_CTL_RX_PENDING, &pending, sizeof(pending));
  return p_cmd->is_rx_counted ? pending.count : 0;
}

// The bytes received so far through the receiver, keeping a partial packet.
static bool cmdFeedPending(cmd_t *p_cmd)
{
  cmd_driver_t *p_driver = p_cmd->p_driver;
  bool          is_trace = traceIsOn();

  if (!p_cmd->is_open)
  {
    return false;
  }
  // Only the bytes counted now: a line that never stops sending cannot
  // keep this going.
  for (uint32_t left = cmdPending(p_cmd); left > 0 && !bspIsAborted(); left--)
  {
    if (p_driver->available(p_driver->args) == 0)
    {
      break;
    }
    if (cmdFeed(p_cmd, p_driver->read(p_driver->args), is_trace))
    {
      return true;
    }
  }
  return false;
}

bool cmdReceivePending(cmd_t *p_cmd)
{
  if (cmdFeedPending(p_cmd))
  {
    return true;
  }
  p_cmd->state = CMD_STATE_WAIT_STX0;
  return false;
}

// Builds the packet in the link's buffer: its whole length, or 0 when it is
// refused (a closed link, a length above the limit, no data for a length).
static uint32_t cmdBuild(cmd_t *p_cmd, CmdType_t type, uint16_t cmd, uint16_t err_code, uint8_t *p_data,
                         uint32_t length)
{
  uint8_t *p_buf     = p_cmd->packet.buffer;
  uint8_t  check_sum = 0;
  uint32_t index;

  // Refused whole rather than written past the buffer or read from nowhere;
  // and to the boards of a broadcast, none of which was chosen, nothing.
  if (!p_cmd->is_open || length > CMD_MAX_DATA_LENGTH || (p_data == nullptr && length > 0) ||
      p_cmd->peers == CMD_PEERS_MANY)
  {
    return 0;
  }

  p_buf[0] = CMD_STX0;
  p_buf[1] = CMD_STX1;
  p_buf[2] = (uint8_t)type;
  p_buf[3] = (uint8_t)(cmd >> 0);
  p_buf[4] = (uint8_t)(cmd >> 8);
  p_buf[5] = (uint8_t)(err_code >> 0);
  p_buf[6] = (uint8_t)(err_code >> 8);
  p_buf[7] = (uint8_t)(length >> 0);
  p_buf[8] = (uint8_t)(length >> 8);

  index = 9;
  if (length > 0 && p_data != &p_buf[9])
  {
    memmove(&p_buf[index], p_data, length);
  }
  index += length;

  for (uint32_t i = 0; i < index; i++)
  {
    check_sum += p_buf[i];
  }
  p_buf[index++] = (uint8_t)(0 - check_sum);
  return index;
}

// Writes the packet just built, in one call.
static bool cmdWrite(cmd_t *p_cmd, uint32_t index)
{
  cmd_driver_t *p_driver = p_cmd->p_driver;
  uint8_t      *p_buf    = p_cmd->packet.buffer;
  uint16_t      length   = (uint16_t)(index - 10);

  tracePacket(TRACE_TX, p_buf[2], (uint16_t)(p_buf[3] | (p_buf[4] << 8)), (uint16_t)(p_buf[5] | (p_buf[6] << 8)),
              &p_buf[9], length);
  return p_driver->write(p_driver->args, p_buf, index) == index;
}

bool cmdSend(cmd_t *p_cmd, CmdType_t type, uint16_t cmd, uint16_t err_code, uint8_t *p_data, uint32_t length)
{
  uint32_t index = cmdBuild(p_cmd, type, cmd, err_code, p_data, length);

  if (index == 0)
  {
    return false;
  }
  p_cmd->p_driver->flush(p_cmd->p_driver->args);
  return cmdWrite(p_cmd, index);
}

// A request of an exchange, after the look before it. Over a transport
// that counts what it received the look took all of it, and the request
// goes without a flush: what comes after the look is the wait's to judge,
// where an answer one too many shifts the answers and the guard sees it; a
// flush would cut such an answer in two and drop its start, leaving the
// guard's verdict to the microsecond it came in. A transport that cannot
// count was not looked at, and is flushed as any send is.
static bool cmdSendLooked(cmd_t *p_cmd, const cmd_req_t *p_req)
{
  uint32_t index = cmdBuild(p_cmd, PKT_TYPE_CMD, p_req->cmd, OK, p_req->p_data, p_req->length);

  if (index == 0)
  {
    return false;
  }
  if (!p_cmd->is_rx_counted)
  {
    p_cmd->p_driver->flush(p_cmd->p_driver->args);
  }
  return cmdWrite(p_cmd, index);
}

bool cmdSendCmd(cmd_t *p_cmd, uint16_t cmd, uint8_t *p_data, uint32_t length)
{
  return cmdSend(p_cmd, PKT_TYPE_CMD, cmd, OK, p_data, length);
}

bool cmdSendResp(cmd_t *p_cmd, uint16_t cmd, uint16_t err_code, uint8_t *p_data, uint32_t length)
{
  return cmdSend(p_cmd, PKT_TYPE_RESP, cmd, err_code, p_data, length);
}

bool cmdSendType(cmd_t *p_cmd, CmdType_t type, uint8_t *p_data, uint32_t length)
{
  return cmdSend(p_cmd, type, 0, OK, p_data, length);
}

bool cmdPacketRejected(const cmd_packet_t *p_packet)
{
  return p_packet->length > CMD_MAX_DATA_LENGTH || p_packet->check_sum != p_packet->check_sum_recv;
}

bool cmdParse(const uint8_t *p_data, uint32_t length, cmd_packet_t *p_packet)
{
  cmd_t rx;

  cmdInit(&rx, nullptr);
  for (uint32_t i = 0; i < length; i++)
  {
    if (cmdReceiveByte(&rx, p_data[i]) && !cmdPacketRejected(&rx.packet))
    {
      *p_packet      = rx.packet;
      p_packet->data = &p_packet->buffer[9];
      return true;
    }
  }
  return false;
}

// A packet of the probe's answer length on a link that has not echoed,
// while the request right after the probe waits for an answer of another
// length: the probe's answer come late (or twice), not this request's.
static bool cmdIsProbeLate(const cmd_t *p_cmd, const cmd_req_t *p_req)
{
  return !p_cmd->is_echo && p_cmd->is_after_probe && !p_req->is_probe && p_cmd->probe_len != CMD_ANSWER_ANY &&
         p_cmd->packet.length == p_cmd->probe_len && p_req->answer_len != p_cmd->probe_len;
}

// Whether the packet just received answers the request. The device
// contract lets an answer carry any type and code, and the first packet is
// the answer until the device has shown that it echoes: then a stale answer
// to an earlier attempt, a duplicated datagram, a log packet or an answer to
// another command is told apart and dropped instead of being taken for this
// request's answer.
static bool cmdIsAnswer(cmd_t *p_cmd, const cmd_req_t *p_req)
{
  const cmd_packet_t *p_packet = &p_cmd->packet;
  bool                echoes   = p_packet->type == PKT_TYPE_RESP && p_packet->cmd == p_req->cmd;

  if (cmdPacketRejected(p_packet))
  {
    return true;
  }
  if (!p_cmd->is_echo)
  {
    if (cmdIsProbeLate(p_cmd, p_req))
    {
      return false;
    }
    p_cmd->is_echo = echoes && p_req->cmd != 0;
    return true;
  }
  return echoes;
}

// A transport that knows its link is gone for good says so through ioctl.
static bool cmdLinkLost(cmd_t *p_cmd)
{
  cmd_driver_t    *p_driver = p_cmd->p_driver;
  cmd_link_state_t state    = {p_driver->args, false};

  if (p_driver->ioctl == nullptr)
  {
    return false;
  }
  p_driver->ioctl(CMD_CTL_LINK_STATE, &state, sizeof(state));
  return state.is_lost;
}

// Why a wait ended without an answer, for the trace.
static void cmdTraceNoAnswer(cmd_t *p_cmd, uint16_t cmd, uint32_t timeout)
{
  if (!traceIsOn())
  {
    return;
  }
  if (bspIsAborted())
  {
    traceEvent("interrupted waiting for cmd=0x%04X", (unsigned)cmd);
  }
  else if (cmdLinkLost(p_cmd))
  {
    traceEvent("link lost waiting for cmd=0x%04X", (unsigned)cmd);
  }
  else
  {
    traceEvent("timeout cmd=0x%04X after %u ms", (unsigned)cmd, (unsigned)timeout);
  }
}

uint32_t cmdTimeLeftUs(uint32_t pre_time, uint32_t timeout)
{
  uint32_t passed = millis() - pre_time;

  if (passed >= timeout)
  {
    return 0;
  }
  // Whole milliseconds from a start read in whole milliseconds: the wait
  // may end up to one late, never early.
  uint32_t left = timeout - passed;
  return left < UINT32_MAX / 1000U ? left * 1000U : UINT32_MAX;
}

bool cmdWaitRx(cmd_t *p_cmd, uint32_t timeout_us)
{
  cmd_driver_t *p_driver = p_cmd->p_driver;

  // Nothing can arrive on a closed link: the time is slept out.
  if (!p_cmd->is_open || p_driver == nullptr)
  {
    bspWaitAbort(timeout_us);
    return false;
  }
  if (p_driver->wait == nullptr)
  {
    return false;
  }
  return p_driver->wait(p_driver->args, timeout_us);
}

// ---- the guard ----------------------------------------------------------------

// Whether a whole packet no request waits for is harmless: an answer to the
// probe, or the late answer of a request whose answer was optional, as far
// as the link can tell them apart.
static bool cmdIsHarmless(cmd_t *p_cmd)
{
  const cmd_packet_t *p_packet = &p_cmd->packet;

  if (!p_cmd->is_echo)
  {
    return p_cmd->is_after_probe && p_cmd->probe_len != CMD_ANSWER_ANY && p_packet->length == p_cmd->probe_len;
  }
  if (p_packet->type != PKT_TYPE_RESP)
  {
    return false;
  }
  if (p_cmd->has_probe && p_packet->cmd == p_cmd->probe_cmd)
  {
    return true;
  }
  // The one answer the optional request may still get.
  if (p_cmd->has_optional && p_packet->cmd == p_cmd->optional_cmd)
  {
    p_cmd->has_optional = false;
    return true;
  }
  return false;
}

// A whole packet that came while no request waited for it: harmless, or a
// stray. Rejected packets (a line's noise) count for nothing. The trace
// says when: before the request cmd, or p_when.
static void cmdNoteUnasked(cmd_t *p_cmd, uint16_t cmd, const char *p_when)
{
  const cmd_packet_t *p_packet = &p_cmd->packet;

  if (cmdPacketRejected(p_packet) || cmdIsHarmless(p_cmd))
  {
    return;
  }
  p_cmd->strays++;
  if (p_when == nullptr)
  {
    traceEvent("stray type=%u cmd=0x%04X len=%u before cmd=0x%04X: no request was waiting for it",
               (unsigned)p_packet->type, (unsigned)p_packet->cmd, (unsigned)p_packet->length, (unsigned)cmd);
  }
  else
  {
    traceEvent("stray type=%u cmd=0x%04X len=%u %s: no request was waiting for it", (unsigned)p_packet->type,
               (unsigned)p_packet->cmd, (unsigned)p_packet->length, p_when);
  }
}

// One packet of what waits before a request. A packet already begun when
// the received bytes run out came unasked too: the rest of it is waited for,
// as long as the receiver's gap rule keeps it one packet, so that it is
// judged whole; dropped with the flush, its start would hide an answer one
// too many that a second write of the device carries. Only a device that
// sent unasked pays this wait.
static bool cmdReceiveUnasked(cmd_t *p_cmd)
{
  if (cmdFeedPending(p_cmd))
  {
    return true;
  }
  while (p_cmd->is_open && p_cmd->state != CMD_STATE_WAIT_STX0 && !bspIsAborted())
  {
    uint32_t left_us = cmdTimeLeftUs(p_cmd->pre_time, CMD_RX_BYTE_TIMEOUT);
    if (left_us == 0)
    {
      break;
    }
    if (cmdReceivePacket(p_cmd))
    {
      return true;
    }
    cmdWaitRx(p_cmd, left_us);
  }
  p_cmd->state = CMD_STATE_WAIT_STX0;
  return false;
}

// What the flush before the request would discard, looked at first.
static void cmdTakeUnasked(cmd_t *p_cmd, uint16_t cmd, const char *p_when)
{
  for (int i = 0; i < CMD_STRAY_SCAN_MAX && cmdReceiveUnasked(p_cmd); i++)
  {
    cmdNoteUnasked(p_cmd, cmd, p_when);
  }
}

// Sends the request and waits for its answer: packet.err_code.
static void cmdSendWait(cmd_t *p_cmd, const cmd_req_t *p_req)
{
  uint32_t pre_time;

  cmdSendLooked(p_cmd, p_req);

  // A transport that can wait is not read before its wait: no answer can
  // be there yet, and the wait returns at once when one is. A wait of no
  // time still reads once.
  bool is_read = p_req->timeout == 0 || p_cmd->p_driver == nullptr || p_cmd->p_driver->wait == nullptr;
  pre_time     = millis();
  while (true)
  {
    bool is_packet = is_read && cmdReceivePacket(p_cmd);
    is_read        = true;
    if (is_packet)
    {
      if (cmdIsAnswer(p_cmd, p_req))
      {
        uint32_t took     = millis() - pre_time;
        p_cmd->slowest_ms = took > p_cmd->slowest_ms ? took : p_cmd->slowest_ms;
        break;
      }
      p_cmd->rx_dropped++;
      traceEvent("dropped type=%u cmd=0x%04X: not the answer to cmd=0x%04X", (unsigned)p_cmd->packet.type,
                 (unsigned)p_cmd->packet.cmd, (unsigned)p_req->cmd);
    }
    // An interrupt request, or a link that is gone, ends the wait as if
    // the time-out had passed.
    uint32_t left_us = cmdTimeLeftUs(pre_time, p_req->timeout);
    if (left_us == 0 || bspIsAborted() || cmdLinkLost(p_cmd))
    {
      p_cmd->packet.err_code = ERR_CMD_RX_TIMEOUT;
      cmdTraceNoAnswer(p_cmd, p_req->cmd, p_req->timeout);
      break;
    }
    // More may be waiting behind a packet that was not the answer.
    if (!is_packet)
    {
      cmdWaitRx(p_cmd, left_us);
    }
  }
}

// The answer just taken, judged: its length, and on a link that has not
// echoed one of the probe's length taken for a request whose answer may
// have any (the probe's answer come late: the request's own is still to
// come). Then what the next request's look and wait need to know.
static void cmdJudgeAnswer(cmd_t *p_cmd, const cmd_req_t *p_req)
{
  cmd_packet_t *p_packet = &p_cmd->packet;

  if (p_packet->err_code == OK && p_req->answer_len != CMD_ANSWER_ANY && p_packet->length != p_req->answer_len)
  {
    p_packet->err_code = ERR_CMD_RX_LENGTH;
  }
  if (p_packet->err_code == OK && !p_cmd->is_echo && !p_req->is_probe && p_req->answer_len == CMD_ANSWER_ANY &&
      p_cmd->probe_len != CMD_ANSWER_ANY && p_packet->length == p_cmd->probe_len)
  {
    p_cmd->strays++;
    traceEvent("answer to cmd=0x%04X has the probe's length (cmd=0x%04X): a late answer to the probe",
               (unsigned)p_req->cmd, (unsigned)p_cmd->probe_cmd);
  }
  if (p_req->is_probe)
  {
    // Its answer's length: the one it must have, else the one it had.
    p_cmd->has_probe = true;
    p_cmd->probe_cmd = p_req->cmd;
    if (p_req->answer_len != CMD_ANSWER_ANY)
    {
      p_cmd->probe_len = p_req->answer_len;
    }
    else if (p_packet->err_code == OK)
    {
      p_cmd->probe_len = p_packet->length;
    }
  }
  p_cmd->is_after_probe = p_req->is_probe;
}

static void cmdTraceRetry(const cmd_req_t *p_req, uint32_t attempt, uint32_t attempts, uint16_t err_code)
{
  if (!traceIsOn())
  {
    return;
  }
  if (p_req->p_name == nullptr)
  {
    traceEvent("retry cmd=0x%04X attempt %u of %u after 0x%04X", (unsigned)p_req->cmd, (unsigned)attempt,
               (unsigned)attempts, (unsigned)err_code);
  }
  else if (p_req->has_addr)
  {
    traceEvent("retry %s 0x%08X attempt %u of %u after 0x%04X", p_req->p_name, (unsigned)p_req->addr,
               (unsigned)attempt, (unsigned)attempts, (unsigned)err_code);
  }
  else
  {
    traceEvent("retry %s attempt %u of %u after 0x%04X", p_req->p_name, (unsigned)attempt, (unsigned)attempts,
               (unsigned)err_code);
  }
}

// Whether the link may go on: false once its transport has told that more
// than one device answered its first request (a broadcast), whose answer
// is then no one board's. Asked until the transport knows.
static bool cmdPeersAllow(cmd_t *p_cmd)
{
  cmd_driver_t *p_driver = p_cmd->p_driver;
  cmd_peers_t   peers    = {p_driver != nullptr ? p_driver->args : nullptr, false, 1};

  if (p_cmd->peers != CMD_PEERS_OPEN)
  {
    return p_cmd->peers == CMD_PEERS_ONE;
  }
  if (p_driver != nullptr && p_driver->ioctl != nullptr && p_driver->ioctl(CMD_CTL_PEERS, &peers, sizeof(peers)) &&
      peers.is_pending)
  {
    return true;
  }
  p_cmd->peers = peers.count > 1 ? CMD_PEERS_MANY : CMD_PEERS_ONE;
  if (p_cmd->peers == CMD_PEERS_MANY)
  {
    traceEvent("%u devices answered the broadcast: nothing more is sent", (unsigned)peers.count);
  }
  return p_cmd->peers == CMD_PEERS_ONE;
}

cmd_req_t cmdReqMake(uint16_t cmd, uint8_t *p_data, uint32_t length, uint32_t timeout)
{
  cmd_req_t req = {};

  req.cmd        = cmd;
  req.p_data     = p_data;
  req.length     = length;
  req.timeout    = timeout;
  req.attempts   = 1;
  req.answer_len = CMD_ANSWER_ANY;
  return req;
}

static bool cmdIsRetryable(const cmd_req_t *p_req, uint16_t err_code)
{
  uint32_t kind = err_code == ERR_CMD_RX_TIMEOUT ? CMD_RETRY_TIMEOUT : CMD_RETRY_FAILED;

  return (p_req->retry_on & kind) != 0;
}

uint16_t cmdExchange(cmd_t *p_cmd, const cmd_req_t *p_req)
{
  uint32_t attempts = p_req->attempts > 0 ? p_req->attempts : 1;
  uint16_t err_code = OK;

  if (!cmdPeersAllow(p_cmd))
  {
    p_cmd->packet.err_code = ERR_CMD_MANY_BOARDS;
    return ERR_CMD_MANY_BOARDS;
  }
  for (uint32_t i = 0; i < attempts; i++)
  {
    if (i > 0)
    {
      p_cmd->is_retried = true;
      cmdTraceRetry(p_req, i + 1, attempts, err_code);
    }
    cmdTakeUnasked(p_cmd, p_req->cmd, nullptr);
    p_cmd->deadline_ms = p_req->timeout;
    cmdSendWait(p_cmd, p_req);
    cmdJudgeAnswer(p_cmd, p_req);
    err_code = p_cmd->packet.err_code;
    // The answer is checked as ever; whether it is one board's, only the
    // answers of others in the window tell.
    if (!cmdPeersAllow(p_cmd))
    {
      err_code               = ERR_CMD_MANY_BOARDS;
      p_cmd->packet.err_code = err_code;
      break;
    }
    if (err_code == OK || bspIsAborted() || !cmdIsRetryable(p_req, err_code))
    {
      break;
    }
    if (p_req->pause_ms > 0)
    {
      delay(p_req->pause_ms);
    }
  }
  if (p_req->is_optional)
  {
    p_cmd->has_optional = true;
    p_cmd->optional_cmd = p_req->cmd;
  }
  return err_code;
}

bool cmdSendUnanswered(cmd_t *p_cmd, const cmd_req_t *p_req)
{
  if (!cmdPeersAllow(p_cmd))
  {
    return false;
  }
  cmdTakeUnasked(p_cmd, p_req->cmd, nullptr);
  p_cmd->is_after_probe = false;
  return cmdSendLooked(p_cmd, p_req);
}

bool cmdSendCmdRxResp(cmd_t *p_cmd, uint16_t cmd, uint8_t *p_data, uint32_t length, uint32_t timeout)
{
  cmd_req_t req = cmdReqMake(cmd, p_data, length, timeout);

  cmdExchange(p_cmd, &req);
  return true;
}

bool cmdIsInStep(const cmd_t *p_cmd)
{
  return p_cmd->strays == 0;
}

// Watches the link for ms, or only until a stray came (is_until_stray).
static void cmdWatchFor(cmd_t *p_cmd, uint32_t ms, const char *p_when, bool is_until_stray)
{
  uint32_t pre_time = millis();
  uint32_t left_us;

  // Wakes only for what arrives; a transport without a wait is polled.
  while ((left_us = cmdTimeLeftUs(pre_time, ms)) > 0 && !bspIsAborted() && !(is_until_stray && p_cmd->strays > 0))
  {
    if (cmdReceivePacket(p_cmd))
    {
      cmdNoteUnasked(p_cmd, 0, p_when);
    }
    else
    {
      cmdWaitRx(p_cmd, left_us);
    }
  }
}

void cmdWatch(cmd_t *p_cmd, uint32_t ms, const char *p_when)
{
  cmdWatchFor(p_cmd, ms, p_when, false);
}

// After a retry, an answer may still be on its way: watched for as long as
// the slowest answer took, plus a margin, at most the last deadline.
static void cmdSettleWatch(cmd_t *p_cmd, const char *p_when)
{
  uint32_t ms = p_cmd->slowest_ms + CMD_SETTLE_MARGIN_MS;

  if (!p_cmd->is_retried || p_cmd->strays > 0)
  {
    return;
  }
  ms = ms < p_cmd->deadline_ms ? ms : p_cmd->deadline_ms;
  traceEvent("settle %u ms: an exchange was tried again, an answer may still be on its way", (unsigned)ms);
  cmdTakeUnasked(p_cmd, 0, p_when);
  cmdWatchFor(p_cmd, ms, p_when, true);
}

uint16_t cmdSettle(cmd_t *p_cmd)
{
  cmdSettleWatch(p_cmd, "in the settle");
  if (p_cmd->strays > 0)
  {
    traceEvent("out of step: %u stray answer%s", (unsigned)p_cmd->strays, p_cmd->strays == 1 ? "" : "s");
    return ERR_CMD_OUT_OF_STEP;
  }
  return OK;
}

void cmdDiscard(cmd_t *p_cmd)
{
  cmd_driver_t *p_driver = p_cmd->p_driver;

  if (p_driver == nullptr || !p_cmd->is_open)
  {
    return;
  }
  p_driver->flush(p_driver->args);
  p_cmd->state = CMD_STATE_WAIT_STX0;
  traceEvent("discarded what the device sent while it restarted");
}

uint16_t cmdProveInStep(cmd_t *p_cmd, const cmd_req_t *p_probe)
{
  cmd_req_t probe = *p_probe;
  uint16_t  err_code;

  // A device that echoes cannot hand the request another code's answer,
  // but one of its own code, still on its way after a retry, is the sign of
  // a shift: it is waited for as after the run's last answer.
  if (p_cmd->is_echo)
  {
    cmdTakeUnasked(p_cmd, 0, "before a check");
    cmdSettleWatch(p_cmd, "before a check");
    err_code = OK;
  }
  else
  {
    // Only a time-out is tried again: whatever else came first is not the
    // probe's answer, and the answers are out of step.
    probe.is_probe = true;
    probe.retry_on = CMD_RETRY_TIMEOUT;
    err_code       = cmdExchange(p_cmd, &probe);
  }
  if (p_cmd->strays > 0 || (err_code != OK && err_code != ERR_CMD_RX_TIMEOUT))
  {
    traceEvent("out of step: %u stray answer%s, the probe cmd=0x%04X answered 0x%04X", (unsigned)p_cmd->strays,
               p_cmd->strays == 1 ? "" : "s", (unsigned)probe.cmd, (unsigned)err_code);
    return ERR_CMD_OUT_OF_STEP;
  }
  return err_code;
}
