#include "cmd_udp_boards.h"

#include <string.h>

static cmd_udp_board_t *cmdUdpBoardsFind(cmd_udp_boards_t *p_boards, const uint8_t ip[4], uint16_t port)
{
  for (uint32_t i = 0; i < p_boards->kept; i++)
  {
    if (memcmp(p_boards->board[i].ip, ip, 4) == 0 && p_boards->board[i].port == port)
    {
      return &p_boards->board[i];
    }
  }
  return nullptr;
}

void cmdUdpBoardsNote(cmd_udp_boards_t *p_boards, const uint8_t ip[4], uint16_t port, const uint8_t *p_data,
                      uint32_t length)
{
  cmd_udp_board_t *p_board = cmdUdpBoardsFind(p_boards, ip, port);

  if (p_board == nullptr)
  {
    // Past the list's end a device is counted, and may be counted again:
    // too many is still more than one.
    if (p_boards->count++ >= CMD_UDP_BOARDS_MAX)
    {
      return;
    }
    p_board = &p_boards->board[p_boards->kept++];
    memcpy(p_board->ip, ip, 4);
    p_board->port   = port;
    p_board->length = 0;
  }
  uint32_t room = CMD_UDP_BOARD_BYTES - p_board->length;
  length        = length < room ? length : room;
  memcpy(p_board->bytes + p_board->length, p_data, length);
  p_board->length += length;
}
