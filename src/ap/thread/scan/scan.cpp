#include "scan.h"

#include <stdio.h>
#include <string.h>

#include <map>
#include <memory>
#include <set>

#include "ap_event.h"
#include "ap_out.h"
#include "boot.h"
#include "cmd.h"
#include "ez_socket.h"
#include "util.h"

#define SCAN_DGRAM_MAX 4096   // a longer datagram is dropped whole by the socket layer
#define SCAN_PEER_MAX  1024   // senders followed at once: a flood of strangers stops here
#define SCAN_LEFT_MAX  65536  // senders left out that are counted, beyond the followed ones
#define SCAN_TEXT_MAX  32     // name and version fields of firm_ver_t
#define SCAN_INFO_LEN  4

typedef enum
{
  SCAN_PHASE_INFO,
  SCAN_PHASE_VERSION,
} scan_phase_t;

// One sender. Each has its own receiver, as an answer may span datagrams.
typedef struct
{
  cmd_t          rx;
  uint8_t        ip[4];
  uint16_t       port;
  bool           is_board;  // it answered read info
  bool           has_mode;
  uint32_t       mode;
  bool           has_version;
  boot_version_t version;
} scan_peer_t;

// The socket, and a packet-link driver over it: requests are encoded by the
// link into one datagram each, to dst; received datagrams are handed to a
// sender's receiver one at a time, from dgram.
typedef struct
{
  ez::ez_socket_t sock;
  cmd_driver_t    driver;
  cmd_t           tx;
  uint8_t         dgram[SCAN_DGRAM_MAX];
  uint32_t        dgram_len;
  uint32_t        dgram_pos;
  char            dst_ip[16];
  uint32_t        dst_port;
} scan_link_t;

// Senders that came after SCAN_PEER_MAX were followed: none is listed, and
// those whose first datagram answered read info are counted, so the list
// is never taken for the whole network.
typedef struct
{
  cmd_t              rx;       // reads one datagram of a sender left out
  bool               is_full;  // a sender was left out
  std::set<uint64_t> boards;   // left-out senders that answered read info
} scan_left_t;

static scan_link_t                                      scan_link;
// Keyed by address then port, most significant first: the order of the list.
static std::map<uint64_t, std::unique_ptr<scan_peer_t>> scan_peers;
static scan_left_t                                      scan_left;

static bool scanDrvOpen(void *args)
{
  (void)args;
  return true;
}

static bool scanDrvClose(void *args)
{
  (void)args;
  return true;
}

static uint32_t scanDrvAvailable(void *args)
{
  (void)args;
  return scan_link.dgram_len - scan_link.dgram_pos;
}

static bool scanDrvFlush(void *args)
{
  (void)args;
  scan_link.dgram_pos = scan_link.dgram_len;
  return true;
}

static uint8_t scanDrvRead(void *args)
{
  (void)args;
  return scan_link.dgram_pos < scan_link.dgram_len ? scan_link.dgram[scan_link.dgram_pos++] : 0;
}

static uint32_t scanDrvWrite(void *args, uint8_t *p_data, uint32_t length)
{
  (void)args;
  ez::socketSetRemoteIP(&scan_link.sock, scan_link.dst_ip, scan_link.dst_port);
  int ret = ez::socketWrite(&scan_link.sock, p_data, length);
  return ret > 0 ? (uint32_t)ret : 0;
}

static bool scanDrvIoctl(uint32_t ctl, void *p_data, uint32_t length)
{
  (void)ctl;
  (void)p_data;
  (void)length;
  return true;
}

// A socket of its own with its local port and broadcast on; every sender is
// heard (no peer lock: many boards answer).
static bool scanOpen(void)
{
  cmd_driver_t *p_drv = &scan_link.driver;

  if (ez::socketInit(&scan_link.sock, ez::EZ_SOCKET_CLIENT, ez::EZ_SOCKET_UDP) != EZ_OK ||
      ez::socketCreate(&scan_link.sock) != EZ_OK || ez::socketBind(&scan_link.sock, nullptr, 0) != EZ_OK ||
      ez::socketSetBroadCast(&scan_link.sock, true) != EZ_OK)
  {
    fprintf(stderr, "UDP socket cannot open: %s\n", ez::socketLastError());
    ez::socketDestroy(&scan_link.sock);
    ez::socketDeInit(&scan_link.sock);
    return false;
  }
  memset(p_drv, 0, sizeof(*p_drv));
  p_drv->open      = scanDrvOpen;
  p_drv->close     = scanDrvClose;
  p_drv->available = scanDrvAvailable;
  p_drv->flush     = scanDrvFlush;
  p_drv->read      = scanDrvRead;
  p_drv->write     = scanDrvWrite;
  p_drv->ioctl     = scanDrvIoctl;
  cmdInit(&scan_link.tx, p_drv);
  cmdOpen(&scan_link.tx);
  return true;
}

static void scanClose(void)
{
  ez::socketDestroy(&scan_link.sock);
  ez::socketDeInit(&scan_link.sock);
}

static void scanSend(const uint8_t ip[4], uint16_t port, uint16_t cmd)
{
  snprintf(scan_link.dst_ip, sizeof(scan_link.dst_ip), "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
  scan_link.dst_port = port;
  cmdSendCmd(&scan_link.tx, cmd, nullptr, 0);
}

static uint64_t scanKey(const uint8_t ip[4], uint16_t port)
{
  return ((uint64_t)ip[0] << 40) | ((uint64_t)ip[1] << 32) | ((uint64_t)ip[2] << 24) | ((uint64_t)ip[3] << 16) | port;
}

// A single board asked by address answers from that address (and port, when
// it was typed); a broadcast is answered by anyone.
static bool scanFromTarget(const uint8_t ip[4], uint16_t port, const ap_addr_t *p_target)
{
  if (p_target->kind != AP_ADDR_BOARD)
  {
    return true;
  }
  return memcmp(ip, p_target->ip, 4) == 0 && (!p_target->has_port || port == p_target->port);
}

// Only well-formed answers count: a response packet whose checksum holds.
static void scanJudge(scan_phase_t phase, scan_peer_t *p_peer, const cmd_packet_t *p_pkt)
{
  if (p_pkt->type != PKT_TYPE_RESP || p_pkt->length > CMD_MAX_DATA_LENGTH || p_pkt->check_sum != p_pkt->check_sum_recv)
  {
    return;
  }
  if (phase == SCAN_PHASE_INFO && p_pkt->cmd == BOOT_CMD_INFO && !p_peer->is_board)
  {
    p_peer->is_board = true;
    if (p_pkt->err_code == OK && p_pkt->length == SCAN_INFO_LEN)
    {
      const uint8_t *p = p_pkt->data;
      p_peer->has_mode = true;
      p_peer->mode     = (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
    }
  }
  else if (phase == SCAN_PHASE_VERSION && p_pkt->cmd == BOOT_CMD_VERSION && p_peer->is_board &&
           !p_peer->has_version && p_pkt->err_code == OK && p_pkt->length == sizeof(boot_version_t))
  {
    memcpy(&p_peer->version, p_pkt->data, sizeof(boot_version_t));
    p_peer->has_version = true;
  }
}

// The sender's receiver, made on its first datagram while answers to read
// info are collected; nullptr for a sender not followed.
static scan_peer_t *scanPeer(scan_phase_t phase, const uint8_t ip[4], uint16_t port)
{
  auto it = scan_peers.find(scanKey(ip, port));

  if (it != scan_peers.end())
  {
    return it->second.get();
  }
  if (phase != SCAN_PHASE_INFO || scan_peers.size() >= SCAN_PEER_MAX)
  {
    return nullptr;
  }
  std::unique_ptr<scan_peer_t> peer(new scan_peer_t());
  memcpy(peer->ip, ip, 4);
  peer->port = port;
  cmdInit(&peer->rx, &scan_link.driver);
  cmdOpen(&peer->rx);
  scan_peer_t *p_peer           = peer.get();
  scan_peers[scanKey(ip, port)] = std::move(peer);
  return p_peer;
}

// A datagram of a sender left out (in dgram): counted when it is an answer
// to read info. Read on its own, so an answer split over datagrams is missed.
static void scanTakeLeftOut(const uint8_t ip[4], uint16_t port, uint32_t len)
{
  scan_left.is_full = true;
  if (scan_left.boards.size() >= SCAN_LEFT_MAX)
  {
    return;
  }
  cmdInit(&scan_left.rx, &scan_link.driver);
  cmdOpen(&scan_left.rx);
  scan_link.dgram_len = len;
  scan_link.dgram_pos = 0;
  while (cmdReceivePacket(&scan_left.rx))
  {
    const cmd_packet_t *p_pkt = &scan_left.rx.packet;
    if (p_pkt->type == PKT_TYPE_RESP && p_pkt->cmd == BOOT_CMD_INFO && p_pkt->check_sum == p_pkt->check_sum_recv)
    {
      scan_left.boards.insert(scanKey(ip, port));
    }
  }
  scan_link.dgram_len = scan_link.dgram_pos = 0;
}

// Hands one received datagram of len bytes (in dgram) to its sender's receiver.
static void scanTake(scan_phase_t phase, const ez::ez_ip_addr_t *p_from, uint32_t len, const ap_addr_t *p_target)
{
  uint8_t      ip[4];
  uint16_t     port = (uint16_t)p_from->port;
  scan_peer_t *p_peer;

  memcpy(ip, &p_from->socket_addr.sin_addr, 4);  // network order: most significant byte first
  if (!scanFromTarget(ip, port, p_target))
  {
    return;
  }
  if ((p_peer = scanPeer(phase, ip, port)) == nullptr)
  {
    if (phase == SCAN_PHASE_INFO)
    {
      scanTakeLeftOut(ip, port, len);
    }
    return;
  }
  // Set only now: opening a new receiver flushes the driver.
  scan_link.dgram_len = len;
  scan_link.dgram_pos = 0;
  while (cmdReceivePacket(&p_peer->rx))
  {
    scanJudge(phase, p_peer, &p_peer->rx.packet);
  }
  scan_link.dgram_len = scan_link.dgram_pos = 0;
}

static bool scanAllHaveVersion(void)
{
  for (const auto &it : scan_peers)
  {
    if (it.second->is_board && !it.second->has_version)
    {
      return false;
    }
  }
  return true;
}

// Takes datagrams until wait_ms after start (the version phase also ends
// when every board has answered). A datagram that arrives later is not taken.
static void scanCollect(scan_phase_t phase, uint32_t start, uint32_t wait_ms, const ap_addr_t *p_target)
{
  while (!bspIsAborted())
  {
    uint32_t spent = millis() - start;

    if (spent >= wait_ms || (phase == SCAN_PHASE_VERSION && scanAllHaveVersion()))
    {
      return;
    }
    uint32_t before = millis();
    int      len    = ez::socketReadWait(&scan_link.sock, scan_link.dgram, sizeof(scan_link.dgram), wait_ms - spent,
                                         bspAbortHandle());

    ez::ez_ip_addr_t from;
    if (len > 0 && millis() - start <= wait_ms && ez::socketGetRemoteIP(&scan_link.sock, &from) == EZ_OK)
    {
      scanTake(phase, &from, (uint32_t)len, p_target);
    }
    else if (len < 0 && millis() == before)
    {
      bspPortIdle(1000);  // a receive that fails at once must not spin
    }
  }
}

// A name or version field of a record; "-" when the record is unknown or
// the field empty.
static void scanText(const scan_peer_t *p_peer, const firm_ver_t *p_ver, bool is_name, char *p_out, size_t out_len)
{
  const char *p_src = is_name ? p_ver->name_str : p_ver->version_str;

  snprintf(p_out, out_len, "-");
  if (p_peer->has_version && p_ver->magic_number == VERSION_MAGIC_NUMBER && p_src[0] != 0)
  {
    utilEscapeText(p_out, out_len, p_src, SCAN_TEXT_MAX);
  }
}

// A text of the line for the record of --json: null where the line shows
// "-" for what is not known.
static ap_event_json_t scanRecordText(const char *p_shown)
{
  return strcmp(p_shown, "-") == 0 ? ap_event_json_t(nullptr) : ap_event_json_t(p_shown);
}

// Prints the board's line and adds it to the record of --json.
static void scanPrint(const scan_peer_t *p_peer, ap_event_json_t *p_record)
{
  char mode[16] = "-";
  char text[4][UTIL_ESC_SIZE(SCAN_TEXT_MAX)];
  char board[32];

  if (p_peer->has_mode && p_peer->mode == 0)
  {
    snprintf(mode, sizeof(mode), "bootloader");
  }
  else if (p_peer->has_mode)
  {
    snprintf(mode, sizeof(mode), "%u", (unsigned)p_peer->mode);
  }
  scanText(p_peer, &p_peer->version.boot, true, text[0], sizeof(text[0]));
  scanText(p_peer, &p_peer->version.boot, false, text[1], sizeof(text[1]));
  scanText(p_peer, &p_peer->version.firm, true, text[2], sizeof(text[2]));
  scanText(p_peer, &p_peer->version.firm, false, text[3], sizeof(text[3]));
  snprintf(board, sizeof(board), "%u.%u.%u.%u:%u", p_peer->ip[0], p_peer->ip[1], p_peer->ip[2], p_peer->ip[3],
           (unsigned)p_peer->port);
  apOutPrintf("%s\t%s\t%s\t%s\t%s\t%s\n", board, mode, text[0], text[1], text[2], text[3]);
  // clang-format off
  p_record->push_back({
    {"board", board},
    {"mode", p_peer->has_mode ? ap_event_json_t(p_peer->mode) : ap_event_json_t(nullptr)},
    {"boot_name", scanRecordText(text[0])},
    {"boot_version", scanRecordText(text[1])},
    {"firm_name", scanRecordText(text[2])},
    {"firm_version", scanRecordText(text[3])},
  });
  // clang-format on
}

// Sends read info to the address of the options and collects the answers
// for the wait; the socket stays open. False when it cannot open.
static bool scanAskInfo(const arg_option_t *args)
{
  uint32_t wait_ms = args->wait_ms != 0 ? args->wait_ms : SCAN_WAIT_DEFAULT_MS;

  scan_peers.clear();
  scan_left.is_full = false;
  scan_left.boards.clear();
  if (!scanOpen())
  {
    return false;
  }
  scanSend(args->addr.ip, args->addr.port, BOOT_CMD_INFO);
  scanCollect(SCAN_PHASE_INFO, millis(), wait_ms, &args->addr);
  if (scan_left.is_full && !bspIsAborted())
  {
    apWarn("scan: stopped at %d senders: %s%u more board%s answered and %s left out (narrow it with -p)\n",
           SCAN_PEER_MAX, scan_left.boards.size() >= SCAN_LEFT_MAX ? "at least " : "",
           (unsigned)scan_left.boards.size(), scan_left.boards.size() == 1 ? "" : "s",
           scan_left.boards.size() == 1 ? "is" : "are");
  }
  return true;
}

bool scanIsCut(void)
{
  return scan_left.is_full;
}

bool scanFindBoards(const arg_option_t *args, std::vector<scan_board_t> *p_boards)
{
  p_boards->clear();
  if (!scanAskInfo(args))
  {
    return false;
  }
  scanClose();
  for (const auto &it : scan_peers)
  {
    if (it.second->is_board && !bspIsAborted())
    {
      scan_board_t board;
      memcpy(board.ip, it.second->ip, 4);
      board.port = it.second->port;
      p_boards->push_back(board);
    }
  }
  scan_peers.clear();
  if (bspIsAborted())
  {
    p_boards->clear();
    return false;
  }
  return true;
}

bool scanMain(const arg_option_t *args)
{
  uint32_t boards = 0;

  if (!scanAskInfo(args))
  {
    return false;
  }

  for (const auto &it : scan_peers)
  {
    if (it.second->is_board && !bspIsAborted())
    {
      scanSend(it.second->ip, it.second->port, BOOT_CMD_VERSION);
      boards++;
    }
  }
  if (boards > 0)
  {
    scanCollect(SCAN_PHASE_VERSION, millis(), SCAN_VERSION_WAIT_MS, &args->addr);
  }
  scanClose();
  if (bspIsAborted())
  {
    scan_peers.clear();
    return false;
  }

  ap_event_json_t record = ap_event_json_t::array();
  for (const auto &it : scan_peers)
  {
    if (it.second->is_board)
    {
      scanPrint(it.second.get(), &record);
    }
  }
  apEventRecord({{"boards", record}});
  fprintf(stderr, "%u board%s answered\n", (unsigned)boards, boards == 1 ? "" : "s");
  scan_peers.clear();
  return boards > 0;
}
