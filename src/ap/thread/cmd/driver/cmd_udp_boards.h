#ifndef SRC_AP_THREAD_CMD_DRIVER_CMD_UDP_BOARDS_H_
#define SRC_AP_THREAD_CMD_DRIVER_CMD_UDP_BOARDS_H_

#include <stdint.h>

// The devices that answered a broadcast within its window, as the UDP
// transport lists them (CMD_UDP_CTL_GET_BOARDS): each once, by address and
// port, in the order they came, with the first bytes it sent (enough for
// an answer to read info). Past CMD_UDP_BOARDS_MAX they are only counted.

#define CMD_UDP_BOARDS_MAX  16
#define CMD_UDP_BOARD_BYTES 32

typedef struct
{
  uint8_t  ip[4];  // most significant byte first
  uint16_t port;
  uint8_t  bytes[CMD_UDP_BOARD_BYTES];
  uint32_t length;
} cmd_udp_board_t;

typedef struct
{
  uint32_t        count;  // devices that answered, kept or not
  uint32_t        kept;
  cmd_udp_board_t board[CMD_UDP_BOARDS_MAX];
} cmd_udp_boards_t;

// A datagram of length bytes from ip:port: a new device, or more of the
// first bytes of one already kept.
void cmdUdpBoardsNote(cmd_udp_boards_t *p_boards, const uint8_t ip[4], uint16_t port, const uint8_t *p_data,
                      uint32_t length);

#endif
