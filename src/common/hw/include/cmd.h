#ifndef SRC_COMMON_HW_INCLUDE_CMD_H_
#define SRC_COMMON_HW_INCLUDE_CMD_H_

#include "hw_def.h"

#define CMD_MAX_DATA_LENGTH  HW_CMD_MAX_DATA_LENGTH
#define CMD_MAX_PACKET_LENGTH (CMD_MAX_DATA_LENGTH + 10)

#define CMD_STX0             0x02
#define CMD_STX1             0xFD
#define CMD_OK               0x0000

// Gap between two bytes of one packet that drops the partial packet.
#define CMD_RX_BYTE_TIMEOUT  100
// Longest one cmdReceivePacket call keeps reading while bytes keep coming,
// so a line full of noise cannot keep its caller from its deadline.
#define CMD_RX_SLICE_MS      10

#define CMD_STATE_WAIT_STX0      0
#define CMD_STATE_WAIT_STX1      1
#define CMD_STATE_WAIT_TYPE      2
#define CMD_STATE_WAIT_CMD_L     3
#define CMD_STATE_WAIT_CMD_H     4
#define CMD_STATE_WAIT_ERR_L     5
#define CMD_STATE_WAIT_ERR_H     6
#define CMD_STATE_WAIT_LENGTH_L  7
#define CMD_STATE_WAIT_LENGTH_H  8
#define CMD_STATE_WAIT_DATA      9
#define CMD_STATE_WAIT_CHECKSUM  10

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
#define CMD_CTL_LINK_STATE   0x100

typedef struct
{
  void *args;
  bool  is_lost;
} cmd_link_state_t;

typedef struct
{
  uint32_t args[32];

  bool     (*open)(void *args);
  bool     (*close)(void *args);
  uint32_t (*available)(void *args);
  bool     (*flush)(void *args);
  uint8_t  (*read)(void *args);
  uint32_t (*write)(void *args, uint8_t *p_data, uint32_t length);
  bool     (*ioctl)(uint32_t ctl, void *p_data, uint32_t length);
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

  // Answer matching (cmdSendCmdRxResp). is_echo: an answer on this link has
  // carried type PKT_TYPE_RESP and its request's non-zero command code, so
  // from then on only such a packet is an answer. rx_dropped: packets
  // received while waiting that were not the answer (stale, duplicated,
  // logs, answers to other commands), since cmdInit.
  bool          is_echo;
  uint32_t      rx_dropped;
} cmd_t;

void cmdInit(cmd_t *p_cmd, cmd_driver_t *p_driver);
bool cmdOpen(cmd_t *p_cmd);
bool cmdClose(cmd_t *p_cmd);
// Feeds the bytes the driver has ready to the receiver; true when a packet
// has completed (or was rejected: ERR_CMD_CHECKSUM, ERR_CMD_MAX_LENGTH).
// Returns false, keeping a partial packet, when the driver has no more
// bytes, after CMD_RX_SLICE_MS of reading, or once an interrupt is requested.
bool cmdReceivePacket(cmd_t *p_cmd);

bool cmdSend(cmd_t *p_cmd, CmdType_t type, uint16_t cmd, uint16_t err_code, uint8_t *p_data, uint32_t length);
bool cmdSendCmd(cmd_t *p_cmd, uint16_t cmd, uint8_t *p_data, uint32_t length);
bool cmdSendResp(cmd_t *p_cmd, uint16_t cmd, uint16_t err_code, uint8_t *p_data, uint32_t length);
bool cmdSendType(cmd_t *p_cmd, CmdType_t type, uint8_t *p_data, uint32_t length);
// Sends a command and waits up to timeout ms for its answer; the outcome is
// in packet.err_code (ERR_CMD_RX_TIMEOUT when none came). Always true.
// Until the device has echoed a request (is_echo), the first packet that
// completes is the answer, whatever its type and code; from then on only a
// PKT_TYPE_RESP packet carrying cmd is, and others are dropped and counted.
// A packet the receiver rejects ends the wait either way.
bool cmdSendCmdRxResp(cmd_t *p_cmd, uint16_t cmd, uint8_t *p_data, uint32_t length, uint32_t timeout);

#endif
