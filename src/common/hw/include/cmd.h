#ifndef SRC_COMMON_HW_INCLUDE_CMD_H_
#define SRC_COMMON_HW_INCLUDE_CMD_H_

#include "hw_def.h"

// The packet link: one request and its answer at a time over a transport
// driver record (cmd_driver_t), in the framed, checksummed wire format
// (0x02 0xFD, type, command, error code, length, data, checksum).
//
// Threads: a link and its driver record belong to one thread (the one that
// opened it); none of these calls locks. A transport may run threads of its
// own behind the record, but the link never sees them.
//
// What a caller cannot see:
// - Sending flushes first: bytes the driver received and the link has not
//   read yet are discarded before the packet is written, so an answer that
//   arrives before its request is sent is lost.
// - Every packet received overwrites packet (and packet.data points into
//   packet.buffer): copy what is needed before the next call.
// - Time is the one clock of bsp.h: a test that fakes it moves every
//   time-out here, the 100 ms gap rule and the receive slice included.

#define CMD_MAX_DATA_LENGTH   HW_CMD_MAX_DATA_LENGTH
#define CMD_MAX_PACKET_LENGTH (CMD_MAX_DATA_LENGTH + 10)

#define CMD_STX0 0x02
#define CMD_STX1 0xFD
#define CMD_OK   0x0000

// Gap between two bytes of one packet that drops the partial packet.
#define CMD_RX_BYTE_TIMEOUT 100
// Longest one cmdReceivePacket call keeps reading while bytes keep coming,
// so a line full of noise cannot keep its caller from its deadline.
#define CMD_RX_SLICE_MS 10

#define CMD_STATE_WAIT_STX0     0
#define CMD_STATE_WAIT_STX1     1
#define CMD_STATE_WAIT_TYPE     2
#define CMD_STATE_WAIT_CMD_L    3
#define CMD_STATE_WAIT_CMD_H    4
#define CMD_STATE_WAIT_ERR_L    5
#define CMD_STATE_WAIT_ERR_H    6
#define CMD_STATE_WAIT_LENGTH_L 7
#define CMD_STATE_WAIT_LENGTH_H 8
#define CMD_STATE_WAIT_DATA     9
#define CMD_STATE_WAIT_CHECKSUM 10

typedef enum CmdType : uint8_t
{
  PKT_TYPE_CMD   = 0,
  PKT_TYPE_RESP  = 1,
  PKT_TYPE_EVENT = 2,
  PKT_TYPE_LOG   = 3,
  PKT_TYPE_PING  = 4,
} CmdType_t;

// ioctl of every transport: p_data is a cmd_link_state_t whose args are the
// driver record's; is_lost is set when the link is gone for good (the device
// hung up, an adapter was unplugged). A transport without that notion
// leaves it false.
#define CMD_CTL_LINK_STATE 0x100

typedef struct
{
  void *args;
  bool  is_lost;
} cmd_link_state_t;

// ioctl of every transport: p_data is a cmd_rx_pending_t whose args are the
// driver record's; count is set to the received bytes that read can take now
// without available waiting. A transport that cannot tell returns false.
#define CMD_CTL_RX_PENDING 0x101

typedef struct
{
  void    *args;
  uint32_t count;
} cmd_rx_pending_t;

// ioctl of every transport: p_data is a cmd_lines_t whose args are the
// driver record's; sets the modem lines DTR and RTS (true: asserted)
// together, err left 0, or the system's error number when the port refused
// them. A transport without such lines (UDP) returns false.
#define CMD_CTL_SET_LINES 0x103

typedef struct
{
  void *args;
  bool  dtr;
  bool  rts;
  int   err;
} cmd_lines_t;

// ioctl of every transport: p_data is a cmd_peers_t whose args are the
// driver record's, is_pending false and count 1 when asked. A transport
// whose peer is whichever device answers first (a broadcast) sets
// is_pending while none has answered; once one has, it listens on for the
// rest of its window (counted from that first answer), taking that
// device's bytes as ever, and sets count to the devices that answered. A
// transport whose peer is named changes nothing (or returns false).
#define CMD_CTL_PEERS 0x102

typedef struct
{
  void    *args;
  bool     is_pending;
  uint32_t count;
} cmd_peers_t;

// A transport: 32 argument words for its own use, then its operations, each
// called with args pointing at the record's argument words (ioctl excepted).
// open returns whether the link can be used; available how many received
// bytes read may take, without waiting; read one such byte; write the
// bytes it sent. wait sleeps until received bytes are available, timeout_us
// has passed or an interrupt is requested, and returns whether bytes are
// available; a transport may leave it null, and then the link polls
// available. The record must outlive its link.
typedef struct
{
  uint32_t args[32];

  bool (*open)(void *args);
  bool (*close)(void *args);
  uint32_t (*available)(void *args);
  bool (*flush)(void *args);
  uint8_t (*read)(void *args);
  uint32_t (*write)(void *args, uint8_t *p_data, uint32_t length);
  bool (*ioctl)(uint32_t ctl, void *p_data, uint32_t length);
  bool (*wait)(void *args, uint32_t timeout_us);
} cmd_driver_t;

typedef struct
{
  CmdType_t type;
  uint16_t  cmd;
  uint16_t  err_code;
  uint16_t  length;
  uint8_t   check_sum;
  uint8_t   check_sum_recv;
  uint8_t   buffer[CMD_MAX_PACKET_LENGTH];
  uint8_t  *data;
} cmd_packet_t;

typedef struct
{
  bool          is_init;
  bool          is_open;
  uint8_t       state;
  uint32_t      pre_time;
  uint32_t      index;
  cmd_driver_t *p_driver;
  cmd_packet_t  packet;

  // Answer matching (cmdExchange). is_echo: an answer on this link has
  // carried type PKT_TYPE_RESP and its request's non-zero command code, so
  // from then on only such a packet is an answer. rx_dropped: packets
  // received while waiting that were not the answer (stale, duplicated,
  // logs, answers to other commands), since cmdInit.
  bool     is_echo;
  uint32_t rx_dropped;
  // The transport told, at the last look, how many received bytes it holds
  // (CMD_CTL_RX_PENDING): a look then takes all of them, and an exchange's
  // request goes without the flush that would cut an answer one too many.
  bool     is_rx_counted;

  // The guard, since cmdInit (see "Keeping the answers in step" below).
  uint32_t strays;       // whole packets one too many
  bool     is_retried;   // an exchange was tried again
  uint32_t slowest_ms;   // the slowest answer seen, from its send
  uint32_t deadline_ms;  // the time-out of the last request sent
  bool     has_probe;    // a probe was asked: probe_cmd is its code
  uint16_t probe_cmd;
  uint32_t probe_len;       // its answer's length, CMD_ANSWER_ANY until one came
  bool     is_after_probe;  // no other request has been asked since the probe
  bool     has_optional;    // the last request whose answer was optional
  uint16_t optional_cmd;

  // Who answers (CMD_CTL_PEERS): not known yet, one device, or more than
  // one; then nothing more is sent.
  uint8_t peers;
} cmd_t;

#define CMD_PEERS_OPEN 0
#define CMD_PEERS_ONE  1
#define CMD_PEERS_MANY 2

// One request as cmdExchange asks it. p_data must not lie in the link's
// buffer when attempts > 1: an answer overwrites it before a retry.
#define CMD_ANSWER_ANY 0xFFFFFFFFu

// Outcomes of an attempt that cmdExchange tries again (retry_on).
#define CMD_RETRY_TIMEOUT 0x01  // no answer in time (ERR_CMD_RX_TIMEOUT)
#define CMD_RETRY_FAILED  0x02  // any other failure: damaged, wrong length, the device's own code
#define CMD_RETRY_ANY     (CMD_RETRY_TIMEOUT | CMD_RETRY_FAILED)

typedef struct
{
  uint16_t    cmd;
  uint8_t    *p_data;
  uint32_t    length;
  uint32_t    timeout;      // ms, for each attempt
  uint32_t    attempts;     // 0 counts as 1
  uint32_t    pause_ms;     // after each failed attempt
  uint32_t    retry_on;     // CMD_RETRY_* bits
  uint32_t    answer_len;   // the data length the answer must have, or CMD_ANSWER_ANY
  bool        is_optional;  // its answer may not come at all (end): one that comes late is no stray
  bool        is_probe;     // asking changes nothing: its late or extra answers are no strays
  const char *p_name;       // the request in the retry's trace line ("write"); null: its code
  bool        has_addr;     // addr follows the name there
  uint32_t    addr;
} cmd_req_t;

// Binds the link to a filled driver record and resets the receiver and the
// answer matching; opens nothing.
void cmdInit(cmd_t *p_cmd, cmd_driver_t *p_driver);
// Opens the transport and, when that succeeds, flushes it; the open's
// result (false without a driver record).
bool cmdOpen(cmd_t *p_cmd);
// Closes the transport; its close's result (false without a driver record).
// The link counts as closed either way.
bool cmdClose(cmd_t *p_cmd);
// Feeds the bytes the driver has ready to the receiver; true when a packet
// has completed (or was rejected: ERR_CMD_CHECKSUM, ERR_CMD_MAX_LENGTH).
// Returns false, keeping a partial packet, when the driver has no more
// bytes, after CMD_RX_SLICE_MS of reading, or once an interrupt is requested.
bool cmdReceivePacket(cmd_t *p_cmd);
// cmdReceivePacket over the bytes already received only (CMD_CTL_RX_PENDING),
// never waiting for more: what a send's flush would discard, looked at
// first. True when a packet completed or was rejected. False once none is
// left (nothing at all when the transport cannot tell), and then a partial
// packet is dropped as the flush drops its bytes, so its tail cannot later
// complete it.
bool cmdReceivePending(cmd_t *p_cmd);
// Whether the packet just received was rejected (checksum, announced length)
// rather than received whole.
bool cmdPacketRejected(const cmd_packet_t *p_packet);
// The first whole packet in bytes received apart from any link (a
// transport kept them), through the receiver: true with it in *p_packet
// (its data in its own buffer); false when none completes with its
// checksum right.
bool cmdParse(const uint8_t *p_data, uint32_t length, cmd_packet_t *p_packet);

// Builds the packet in the link's buffer (p_data may already lie at
// packet.data), flushes the driver and writes the packet in one call. True
// when the driver took it whole; false when the link is closed, length is
// above CMD_MAX_DATA_LENGTH or p_data is null with a length, the write
// came short, or more than one device answered (CMD_PEERS_MANY).
bool cmdSend(cmd_t *p_cmd, CmdType_t type, uint16_t cmd, uint16_t err_code, uint8_t *p_data, uint32_t length);
// cmdSend as a command (PKT_TYPE_CMD, error code 0), a response, or a bare
// packet of any type with command 0.
bool cmdSendCmd(cmd_t *p_cmd, uint16_t cmd, uint8_t *p_data, uint32_t length);
bool cmdSendResp(cmd_t *p_cmd, uint16_t cmd, uint16_t err_code, uint8_t *p_data, uint32_t length);
bool cmdSendType(cmd_t *p_cmd, CmdType_t type, uint8_t *p_data, uint32_t length);
// Sends a command and waits up to timeout ms for its answer: cmdExchange
// with one attempt and an answer of any length. Always true; the outcome is
// in packet.err_code (ERR_CMD_RX_TIMEOUT when none came).
bool cmdSendCmdRxResp(cmd_t *p_cmd, uint16_t cmd, uint8_t *p_data, uint32_t length, uint32_t timeout);

// The one exchange every request of every job goes through. Each attempt:
// the packets the send's flush would discard are looked at first (see
// below), the request is sent, and the answer awaited up to timeout ms.
// Until the device has echoed a request (is_echo), the first packet that
// completes is the answer, whatever its type and code (but right after the
// probe, a packet of the probe's answer length, when this request's answer
// has another, is the probe's late answer and is dropped); from then on only
// a PKT_TYPE_RESP packet carrying cmd is, and others are dropped and
// counted. A packet the receiver rejects ends the wait either way. An
// answer of another length than answer_len ends in ERR_CMD_RX_LENGTH. An
// attempt whose outcome retry_on names is tried again after pause_ms, up to
// attempts in all; an interrupt ends the retries. Once the transport tells
// that more than one device answered the link's first request
// (CMD_CTL_PEERS, asked before each exchange and after each attempt), the
// exchange ends in ERR_CMD_MANY_BOARDS and the link sends nothing more, not
// even a retry: the answer is no one board's. A request that could not
// be sent (a closed link, a short write) still waits out its time-out; an
// interrupt request or a transport that reports its link lost
// (CMD_CTL_LINK_STATE) ends the wait at once as a time-out. Between packets
// it sleeps in the driver's wait for the time left. Returns the last
// attempt's code (packet.err_code): OK, the device's, or the link's own.
uint16_t cmdExchange(cmd_t *p_cmd, const cmd_req_t *p_req);
// The same for a request the device does not answer (attempts, timeout and
// answer_len unused): the look before it, then the send. True when the
// driver took the packet whole; false without a send once more than one
// device answered.
bool     cmdSendUnanswered(cmd_t *p_cmd, const cmd_req_t *p_req);

// A request of one attempt whose answer may have any length; the caller
// sets what else its command needs.
cmd_req_t cmdReqMake(uint16_t cmd, uint8_t *p_data, uint32_t length, uint32_t timeout);

// Keeping the answers in step. An answer carries no more than its request's
// code (and a device that does not echo, not even that), and consecutive
// requests may share one: one packet too many (a duplicated answer, a late
// one a retry already replaced) hands later requests the answers of the
// ones before, a refusal hidden behind a stale OK. strays counts what shows
// it: a whole packet found before a request, where the send's flush would
// drop it, or during a settle or a watch; and, on a link that has not
// echoed, an answer of the probe's length taken for a request whose answer
// may have any length. Harmless, and no stray: the probe's late or extra
// answers (by code once the device has echoed; by length on the request
// right after the probe otherwise), the late answer of a request whose
// answer was optional (by code, once echoed), and packets the receiver
// rejects (noise).
//
// No stray has come on this link.
bool     cmdIsInStep(const cmd_t *p_cmd);
// Shows the answers in step after the run's last answer: once any exchange
// has been tried again, a packet still on its way would be one too many, so
// the link is watched as long as the slowest answer seen took (plus a
// scheduling margin, at most the last request's time-out). A run that tried
// nothing again is not waited for. OK when in step, else ERR_CMD_OUT_OF_STEP.
uint16_t cmdSettle(cmd_t *p_cmd);
// Watches the link for ms (ends early on an interrupt): every whole packet
// that comes is judged as one found before a request. p_when names the wait
// in the trace ("while idle").
void     cmdWatch(cmd_t *p_cmd, uint32_t ms, const char *p_when);
// Proves the link in step before a request that must not take another's
// answer. The packets waiting are looked at; a device that echoes is then
// in step unless a stray came (after a retry, the link is watched first as
// cmdSettle watches it). One that does not is asked the probe
// (p_probe; only a time-out is tried again), whose answer must be the next
// packet, whole, of its length. OK when in step; ERR_CMD_OUT_OF_STEP when a
// stray came or another packet answered the probe; ERR_CMD_RX_TIMEOUT when
// the probe went unanswered.
uint16_t cmdProveInStep(cmd_t *p_cmd, const cmd_req_t *p_probe);

// The device was restarted on purpose (a reset line) before anything was
// asked of it since: what it sent while it started answers no request, and
// is dropped unjudged, as the flush before a request drops bytes.
void cmdDiscard(cmd_t *p_cmd);

// Sleeps until the driver has received bytes, timeout_us has passed or an
// interrupt is requested: in the driver's wait, or in one sleep on a closed
// link. A driver without a wait returns at once (its caller polls). True
// when bytes are available.
bool     cmdWaitRx(cmd_t *p_cmd, uint32_t timeout_us);
// The microseconds left of timeout ms since pre_time (millis()), for
// cmdWaitRx: a wait of that long ends at or after the deadline. 0 once due.
uint32_t cmdTimeLeftUs(uint32_t pre_time, uint32_t timeout);

#endif
