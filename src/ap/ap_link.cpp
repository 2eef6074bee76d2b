/*
 * Turns the parsed command line into a serial or UDP command driver, opens it through the boot
 * layer and puts questions to it that only one kind of link may answer. Binding fills the driver
 * and tells the run report; opening then hands it to bootInitDriver. The later calls fetch the
 * driver with bootGetDriver, so they belong after an open. Requests go through the driver's
 * optional ioctl, and a link without one counts as not supporting them.
 */
#include "ap_link.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "ap_report.h"
#include "cmd_uart.h"
#include "cmd_udp.h"

// Every kind but serial counts as UDP, a refused address record included.
bool apLinkIsUdp(const arg_option_t *p_opt)
{
  return p_opt->addr.kind != AP_ADDR_SERIAL;
}

void apLinkBind(const arg_option_t *p_opt, const char *p_shown, cmd_driver_t *p_driver)
{
  bool is_udp = apLinkIsUdp(p_opt);

  // Told before the open, so the report names the link even when opening fails.
  reportSetLink(is_udp, p_shown, p_opt->port_baud);
  if (is_udp)
  {
    // A refused record binds a link that does not open.
    cmdUdpInitDriverAddr(p_driver, &p_opt->addr);
    cmdUdpSetWindow(p_driver, p_opt->wait_ms != 0 ? p_opt->wait_ms : CMD_UDP_WINDOW_MS);
    return;
  }
  uartSetPortName(_DEF_UART2, p_opt->addr.path);
  cmdUartInitDriver(p_driver, _DEF_UART2, p_opt->port_baud);
}

bool apLinkOpen(const arg_option_t *p_opt)
{
  cmd_driver_t driver = {};
  bool         is_open;

  apLinkBind(p_opt, p_opt->port_str, &driver);
  is_open = bootInitDriver(&driver);
  if (is_open)
  {
    // One request in flight: a job goes as fast as answers are seen.
    bool awake = true;
    // Has to follow bootInitDriver, since apLinkCtl reaches the driver through bootGetDriver; the
    // result is dropped.
    apLinkCtl(CMD_UDP_CTL_AWAKE_WAIT, &awake, sizeof(awake));
  }
  return is_open;
}

void apLinkCtl(uint32_t ctl, void *p_data, uint32_t length)
{
  cmd_driver_t *p_driver = bootGetDriver();

  if (p_driver->ioctl != nullptr)
  {
    p_driver->ioctl(ctl, p_data, length);
  }
}

// Returns 0 or a nonzero error: err starts at -1, and a failure that leaves it 0 also becomes -1,
// so it can't pass for success.
int apLinkSetLines(bool dtr, bool rts)
{
  cmd_driver_t *p_driver = bootGetDriver();
  cmd_lines_t   lines    = {p_driver->args, dtr, rts, -1};

  if (p_driver->ioctl == nullptr || !p_driver->ioctl(CMD_CTL_SET_LINES, &lines, sizeof(lines)))
  {
    return lines.err != 0 ? lines.err : -1;
  }
  return 0;
}

uint16_t apLinkReadInfo(boot_info_t *p_info, uint32_t timeout)
{
  uint16_t err_code = bootCmdProbe(p_info, timeout);

  if (err_code == ERR_CMD_MANY_BOARDS)
  {
    apLinkTellBoards(bootGetDriver());
  }
  return err_code;
}

// The mode a board's first bytes tell, when they are its answer to read
// info; "-" otherwise (an answer of another request, or one cut short).
static void apLinkBoardMode(const cmd_udp_board_t *p_board, char *p_mode, size_t length)
{
  cmd_packet_t packet;

  snprintf(p_mode, length, "-");
  if (cmdParse(p_board->bytes, p_board->length, &packet) && packet.type == PKT_TYPE_RESP &&
      packet.cmd == BOOT_CMD_INFO && packet.err_code == OK && packet.length == sizeof(boot_info_t))
  {
    // Lowest byte first: 00 04 00 00 gives 1024, whatever the host's byte order.
    uint32_t mode = (uint32_t)packet.data[0] | ((uint32_t)packet.data[1] << 8) | ((uint32_t)packet.data[2] << 16) |
                    ((uint32_t)packet.data[3] << 24);
    if (mode == 0)
    {
      snprintf(p_mode, length, "bootloader");
    }
    else
    {
      snprintf(p_mode, length, "%u", (unsigned)mode);
    }
  }
}

void apLinkTellBoards(cmd_driver_t *p_driver)
{
  static cmd_udp_boards_t boards;

  // The buffer is static and outlives a call, so old answers are cleared first.
  memset(&boards, 0, sizeof(boards));
  if (p_driver->ioctl == nullptr || !p_driver->ioctl(CMD_UDP_CTL_GET_BOARDS, &boards, sizeof(boards)) ||
      boards.count < 2)
  {
    return;
  }
  std::sort(boards.board, boards.board + boards.kept, [](const cmd_udp_board_t &a, const cmd_udp_board_t &b) {
    int order = memcmp(a.ip, b.ip, 4);
    return order != 0 ? order < 0 : a.port < b.port;
  });
  for (uint32_t i = 0; i < boards.kept; i++)
  {
    const cmd_udp_board_t *p_board = &boards.board[i];
    char                   mode[16];

    apLinkBoardMode(p_board, mode, sizeof(mode));
    fprintf(stderr, "%u.%u.%u.%u:%u\t%s\t-\t-\t-\t-\n", p_board->ip[0], p_board->ip[1], p_board->ip[2], p_board->ip[3],
            (unsigned)p_board->port, mode);
  }
  // count can exceed the records kept: 10 answers with 8 kept print "(2 more not listed)".
  if (boards.count > boards.kept)
  {
    fprintf(stderr, "(%u more not listed)\n", (unsigned)(boards.count - boards.kept));
  }
  fprintf(stderr, "%u boards answered the broadcast\n", (unsigned)boards.count);
}

bool apLinkPeer(char *p_peer, uint32_t length)
{
  cmd_driver_t *p_driver = bootGetDriver();

  // Emptied first, so a driver that writes nothing reads as no peer; length must be at least 1.
  p_peer[0] = 0;
  return p_driver->ioctl != nullptr && p_driver->ioctl(CMD_UDP_CTL_GET_PEER, p_peer, length) && p_peer[0] != 0;
}

void apLinkNotePeer(void)
{
  char peer[CMD_UDP_PEER_MAX];

  if (apLinkPeer(peer, sizeof(peer)))
  {
    reportSetPeer(peer);
  }
}
