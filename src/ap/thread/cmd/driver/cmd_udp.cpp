// The packet link over UDP. Received datagrams are queued as a byte stream
// in uart_rx_q (named after the serial channel's receive queue it stands in
// for), so the link reads this transport as it reads a serial port.
//
// The main thread runs every driver operation and receives the datagrams
// itself: wait sleeps in the socket until a datagram, its time or an
// interrupt, so an answer costs one wake-up; available (when nothing is
// queued), flush and the pending count first take what the socket already
// holds, without waiting. close destroys the socket and stops the socket
// layer itself, at once: the link runs no thread of its own.
#include "cmd_udp.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <thread>

#include "bsp.h"
#include "ez_log.h"
#include "ez_qbuffer.h"
#include "ez_socket.h"
#include "ez_utils.h"
#include "trace.h"

#define CMD_UDP_RX_Q_LEN   8192
#define CMD_UDP_RX_BUF_LEN 512
// Answers quicker than this are waited for awake (see cmdUdpSpinWait).
#define CMD_UDP_SPIN_US 250
// A look that found the socket empty this recently stands for a flush's or
// a count's own (see cmdUdpJustDrained).
#define CMD_UDP_DRAINED_US 100

typedef struct
{
  char     ip_addr[32];
  uint32_t port;
} cmd_udp_args_t;

static_assert(sizeof(cmd_udp_args_t) == 36, "address text, then argument word 8");
static_assert(sizeof(cmd_udp_args_t) <= sizeof(((cmd_driver_t *)nullptr)->args), "fits the argument words");

// Argument word 9: the address text named its port, so the peer is that
// address and port exactly. Word 10: the address was taken; a link on a
// refused one does not open. Word 11: a broadcast's window in ms (0: one
// board is named, no window).
#define CMD_UDP_ARG_EXACT_PEER 9
#define CMD_UDP_ARG_USABLE     10
#define CMD_UDP_ARG_WINDOW_MS  11

static ez::ez_socket_t ez_udp;
static bool            is_init = false;
static bool            is_open = false;
static uint8_t         uart_rx_buf[CMD_UDP_RX_Q_LEN];
static ez::qbuffer_t   uart_rx_q;

// Main thread only: how long the main thread has been waiting for bytes,
// and how long the last wait lasted, in micros() (bsp.h).
typedef struct
{
  bool     is_awake;  // CMD_UDP_CTL_AWAKE_WAIT
  bool     is_waiting;
  uint32_t start_us;
  uint32_t last_wait_us;
} cmd_udp_wait_t;

// Main thread only: bytes taken from the queue in one piece and not read
// yet, so that a long answer costs the queue's indices and the clock once a
// piece instead of once a byte.
typedef struct
{
  uint8_t  buf[CMD_UDP_RX_BUF_LEN];
  uint32_t len;
  uint32_t pos;
} cmd_udp_taken_t;

// As open leaves it: no answer waited for yet.
static const cmd_udp_wait_t cmd_udp_wait_none = {false, false, 0, UINT32_MAX};

// The device whose datagrams are taken.
typedef struct
{
  bool is_known;
  char text[CMD_UDP_PEER_MAX];
} cmd_udp_peer_t;

// A broadcast's window: from the first datagram taken (the peer's) until
// ms later, every other sender is one more device that answered. Held once,
// when the link asks (CMD_CTL_PEERS).
typedef struct
{
  uint32_t         ms;  // 0: no window (one board named)
  uint32_t         start_ms;
  bool             is_held;
  cmd_udp_boards_t boards;
} cmd_udp_window_t;

// What the transport keeps besides the socket and the queue, all of it the
// main thread's; dropped counts the datagrams the peer lock dropped, so
// that taking what the socket holds goes on past them.
typedef struct
{
  cmd_udp_peer_t   peer;
  uint32_t         dropped;
  cmd_udp_wait_t   wait;
  cmd_udp_taken_t  taken;
  cmd_udp_window_t window;
  bool             is_fresh;                  // wait has just taken a datagram: no look needed to read it
  bool             is_drained;                // a look took everything and then found the socket empty,
  uint32_t         drained_us;                // at this micros(), and nothing was sent or waited for since
  char             refused[AP_ADDR_WHY_MAX];  // why the address was not taken
} cmd_udp_t;

static cmd_udp_t udp;

static bool     cmdUdpOpen(void *args);
static bool     cmdUdpClose(void *args);
static uint32_t cmdUdpAvailable(void *args);
static bool     cmdUdpWait(void *args, uint32_t timeout_us);
static bool     cmdUdpFlush(void *args);
static uint8_t  cmdUdpRead(void *args);
static uint32_t cmdUdpWrite(void *args, uint8_t *p_data, uint32_t length);
static bool     cmdUdpIoctl(uint32_t ctl, void *p_data, uint32_t length);

bool cmdUdpInitDriverAddr(cmd_driver_t *p_driver, const ap_addr_t *p_addr)
{
  cmd_udp_args_t args;
  bool           usable = p_addr->kind == AP_ADDR_BROADCAST || p_addr->kind == AP_ADDR_BOARD;

  ez::qbufferCreate(&uart_rx_q, uart_rx_buf, CMD_UDP_RX_Q_LEN);
  udp.taken.len = udp.taken.pos = 0;
  udp.is_fresh                  = false;
  udp.is_drained                = false;

  memset(&args, 0, sizeof(args));
  memset(p_driver->args, 0, sizeof(p_driver->args));
  if (usable)
  {
    apAddrIpText(p_addr, args.ip_addr, sizeof(args.ip_addr));
    args.port = p_addr->port;
  }
  else
  {
    snprintf(udp.refused, sizeof(udp.refused), "%s",
             p_addr->kind == AP_ADDR_REFUSED ? p_addr->why : "not an address");
  }
  memcpy(p_driver->args, &args, sizeof(args));
  p_driver->args[CMD_UDP_ARG_EXACT_PEER] = (p_addr->kind == AP_ADDR_BOARD && p_addr->has_port) ? 1 : 0;
  p_driver->args[CMD_UDP_ARG_USABLE]     = usable ? 1 : 0;
  p_driver->args[CMD_UDP_ARG_WINDOW_MS]  = p_addr->kind == AP_ADDR_BROADCAST ? CMD_UDP_WINDOW_MS : 0;
  is_init                                = true;

  p_driver->open      = cmdUdpOpen;
  p_driver->close     = cmdUdpClose;
  p_driver->available = cmdUdpAvailable;
  p_driver->wait      = cmdUdpWait;
  p_driver->flush     = cmdUdpFlush;
  p_driver->read      = cmdUdpRead;
  p_driver->write     = cmdUdpWrite;
  p_driver->ioctl     = cmdUdpIoctl;
  return usable;
}

void cmdUdpSetWindow(cmd_driver_t *p_driver, uint32_t window_ms)
{
  if (p_driver->args[CMD_UDP_ARG_WINDOW_MS] != 0 && window_ms > 0)
  {
    p_driver->args[CMD_UDP_ARG_WINDOW_MS] = window_ms;
  }
}

bool cmdUdpInitDriver(cmd_driver_t *p_driver, const char *ip_addr, uint32_t port)
{
  ap_addr_t addr;

  apAddrClassify(ip_addr, AP_ADDR_FOR_UDP, &addr);
  if (!addr.has_port && port >= 1 && port <= 65535)
  {
    addr.port = (uint16_t)port;
  }
  return cmdUdpInitDriverAddr(p_driver, &addr);
}

// A device that answered within the window: the peer, or a sender the
// peer lock drops.
static void cmdUdpNoteBoard(const ez::ez_ip_addr_t *p_from, const uint8_t *p_data, uint32_t length)
{
  uint8_t ip[4];

  memcpy(ip, &p_from->socket_addr.sin_addr, 4);  // network order: most significant byte first
  cmdUdpBoardsNote(&udp.window.boards, ip, (uint16_t)p_from->port, p_data, length);
}

// The peer lock has taken its device (the first datagram accepted).
static void cmdUdpNotePeer(const uint8_t *p_data, uint32_t length)
{
  ez::ez_ip_addr_t ip_addr;
  char             text[CMD_UDP_PEER_MAX];

  if (ez::socketGetRemoteIP(&ez_udp, &ip_addr) != EZ_OK)
  {
    return;
  }
  snprintf(text, sizeof(text), "%s:%u", ip_addr.ip_addr, (unsigned)ip_addr.port);
  memcpy(udp.peer.text, text, sizeof(text));
  udp.peer.is_known = true;
  traceEvent("udp peer %s", text);
  udp.window.start_ms = millis();
  if (udp.window.ms > 0)
  {
    cmdUdpNoteBoard(&ip_addr, p_data, length);
  }
}

// A datagram from a sender other than the device: within a broadcast's
// window, another device that answered.
static void cmdUdpDropped(const ez::ez_ip_addr_t *p_from, const uint8_t *p_data, int length)
{
  udp.dropped++;
  traceEvent("udp dropped %d bytes from %s:%u (not the device)", length, p_from->ip_addr, (unsigned)p_from->port);
  if (udp.window.ms > 0 && udp.peer.is_known && !udp.window.is_held && length > 0)
  {
    cmdUdpNoteBoard(p_from, p_data, (uint32_t)length);
  }
}

// Queues one datagram taken from the socket; the first since open names
// the peer.
static void cmdUdpQueue(uint8_t *p_data, int length)
{
  if (!udp.peer.is_known)
  {
    cmdUdpNotePeer(p_data, (uint32_t)length);
  }
  ez::qbufferWrite(&uart_rx_q, p_data, (uint32_t)length);
}

// One receive of at most timeout_ms; 0 when nothing was taken.
static int cmdUdpReceive(uint32_t timeout_ms)
{
  uint8_t buf[CMD_UDP_RX_BUF_LEN];
  int     len = ez::socketReadWait(&ez_udp, buf, sizeof(buf), timeout_ms, bspAbortHandle());

  if (len > 0)
  {
    cmdUdpQueue(buf, len);
    udp.is_drained = false;
  }
  return len;
}

// Queues what the socket holds already, without waiting: every datagram
// (is_all, for a flush or a count), or up to the first that adds to the
// queue (one that finds it full is dropped, as it would be later). A
// datagram the peer lock drops ends a receive empty-handed, yet others may
// wait behind it.
static void cmdUdpTakeReady(bool is_all)
{
  if (!is_open)
  {
    return;
  }
  while (true)
  {
    uint32_t dropped = udp.dropped;
    uint32_t queued  = ez::qbufferAvailable(&uart_rx_q);
    int      len     = cmdUdpReceive(0);
    if (len <= 0 && udp.dropped == dropped)
    {
      udp.is_drained = is_all;
      udp.drained_us = micros();
      return;
    }
    if (!is_all && ez::qbufferAvailable(&uart_rx_q) > queued)
    {
      return;
    }
  }
}

// Listens on until the window's end, once (an interrupt cuts it short and
// leaves it to be held later); the devices that answered by then.
static bool cmdUdpHoldWindow(cmd_peers_t *p_peers)
{
  uint32_t spent;

  if (udp.window.ms == 0 || !is_open)
  {
    return false;
  }
  if (!udp.peer.is_known)
  {
    p_peers->is_pending = true;
    return true;
  }
  while (!udp.window.is_held && (spent = millis() - udp.window.start_ms) < udp.window.ms && !bspIsAborted())
  {
    if (cmdUdpReceive(udp.window.ms - spent) < 0)
    {
      break;  // a failed socket hears no one more
    }
  }
  if (bspIsAborted())
  {
    p_peers->is_pending = true;
    return true;
  }
  if (!udp.window.is_held)
  {
    udp.window.is_held = true;
    traceEvent("udp window %u ms: %u device%s answered", (unsigned)udp.window.ms, (unsigned)udp.window.boards.count,
               udp.window.boards.count == 1 ? "" : "s");
  }
  p_peers->count = udp.window.boards.count;
  return true;
}

// The packet link counts what is pending and then flushes, one right after
// the other, before each request: a datagram that came between the two
// looks could as well have come after the flush, so the second is not made.
static bool cmdUdpJustDrained(void)
{
  return udp.is_drained && micros() - udp.drained_us < CMD_UDP_DRAINED_US;
}

// Makes the socket and gives it its local port at once, so a link that
// cannot work fails here, with the system's reason, instead of running into
// the time-outs of every request.
static bool cmdUdpMakeSocket(void)
{
  if (ez::socketInit(&ez_udp, ez::EZ_SOCKET_CLIENT, ez::EZ_SOCKET_UDP) == EZ_OK &&
      ez::socketCreate(&ez_udp) == EZ_OK && ez::socketBind(&ez_udp, nullptr, 0) == EZ_OK)
  {
    return true;
  }
  fprintf(stderr, "UDP link cannot open: %s\n", ez::socketLastError());
  ez::socketDestroy(&ez_udp);
  ez::socketDeInit(&ez_udp);
  return false;
}

static bool cmdUdpOpen(void *args)
{
  cmd_udp_args_t *p_args = (cmd_udp_args_t *)args;

  cmdUdpClose(args);
  udp.wait       = cmd_udp_wait_none;
  udp.is_drained = false;

  if (((uint32_t *)args)[CMD_UDP_ARG_USABLE] == 0)
  {
    fprintf(stderr, "UDP link not opened: no address (%s)\n", udp.refused);
    return false;
  }
  if (!cmdUdpMakeSocket())
  {
    return false;
  }
  ez::socketSetBroadCast(&ez_udp, true);
  // Only the device that answers is listened to from then on. The socket
  // is bound already: the peer lock is set to the destination before the
  // first receive, so no datagram that came before is taken.
  ez::socketSetPeerFilter(&ez_udp, true);
  ez::socketSetDropHook(&ez_udp, cmdUdpDropped);
  ez::socketSetRemoteIP(&ez_udp, p_args->ip_addr, p_args->port);
  if (((uint32_t *)args)[CMD_UDP_ARG_EXACT_PEER] != 0)
  {
    ez::socketSetPeerExact(&ez_udp);
  }
  udp.peer.is_known = false;
  memset(&udp.window, 0, sizeof(udp.window));
  udp.window.ms = ((uint32_t *)args)[CMD_UDP_ARG_WINDOW_MS];

  is_open = true;
  ez::logDebug("%s : %d\n", p_args->ip_addr, (int)p_args->port);
  return true;
}

static bool cmdUdpClose(void *args)
{
  (void)args;

  if (!is_open)
  {
    return true;
  }
  is_open = false;
  // Nothing else uses the socket: it goes, and the socket layer with it.
  ez::socketClose(&ez_udp);
  ez::socketDestroy(&ez_udp);
  ez::socketDeInit(&ez_udp);
  return true;
}

// Bytes queued and not read yet; no look at the socket.
static uint32_t cmdUdpQueued(void)
{
  return udp.taken.len - udp.taken.pos + ez::qbufferAvailable(&uart_rx_q);
}

// Keeps the time the last answer took: a wait opens when wait finds
// nothing queued and closes when bytes come.
static void cmdUdpWaitTrack(bool has_data)
{
  if (has_data && udp.wait.is_waiting)
  {
    udp.wait.last_wait_us = micros() - udp.wait.start_us;
    udp.wait.is_waiting   = false;
  }
  else if (!has_data && !udp.wait.is_waiting)
  {
    udp.wait.start_us   = micros();
    udp.wait.is_waiting = true;
  }
}

// A device that answers within CMD_UDP_SPIN_US answers faster than a
// sleeping thread can be woken: when the caller asked for it and the last
// answer came that fast, the wait yields the processor in a loop for up to
// that long before it sleeps. A slower device (a board writing flash) is
// waited for asleep from the start.
static bool cmdUdpSpinWait(void)
{
  if (!udp.wait.is_awake || udp.wait.last_wait_us >= CMD_UDP_SPIN_US)
  {
    return false;
  }
  while (micros() - udp.wait.start_us < CMD_UDP_SPIN_US)
  {
    cmdUdpTakeReady(false);
    if (ez::qbufferAvailable(&uart_rx_q) > 0)
    {
      return true;
    }
    std::this_thread::yield();
  }
  return false;
}

// Looks at the socket when the bytes taken in one piece are all read,
// except right after wait took a datagram: the socket was looked at a
// moment ago, and an answer is read without another look.
static uint32_t cmdUdpAvailable(void *args)
{
  (void)args;

  if (udp.taken.pos < udp.taken.len || udp.is_fresh)
  {
    udp.is_fresh = false;
    return cmdUdpQueued();
  }
  cmdUdpTakeReady(false);
  uint32_t ret = ez::qbufferAvailable(&uart_rx_q);
  if (ret > 0)
  {
    cmdUdpWaitTrack(true);
  }
  return ret;
}

// One sleep in the socket until a datagram, the time or an interrupt; the
// sleep itself returns at once when one is there already, so nothing is
// looked at before it. The socket counts in milliseconds, rounded up; a
// receive that ends early with nothing (a datagram the peer lock dropped)
// sleeps again for the rest.
static bool cmdUdpWait(void *args, uint32_t timeout_us)
{
  (void)args;

  if (cmdUdpQueued() > 0)
  {
    return true;
  }
  // Nothing can arrive on a closed link: the time is slept out.
  if (!is_open)
  {
    bspWaitAbort(timeout_us);
    return false;
  }
  udp.is_drained = false;
  cmdUdpWaitTrack(false);
  if (cmdUdpSpinWait())
  {
    cmdUdpWaitTrack(true);
    udp.is_fresh = true;
    return true;
  }
  uint32_t start = micros();
  uint32_t spent = 0;
  while (spent < timeout_us && !bspIsAborted())
  {
    int len = cmdUdpReceive((timeout_us - spent + 999) / 1000);
    if (len > 0)
    {
      cmdUdpWaitTrack(true);
      udp.is_fresh = true;
      return ez::qbufferAvailable(&uart_rx_q) > 0;
    }
    spent = micros() - start;
    // A failed socket must not spin a core: the rest is slept out.
    if (len < 0)
    {
      bspWaitAbort(spent < timeout_us ? timeout_us - spent : 0);
      return false;
    }
  }
  return false;
}

// Discards what is queued and what the socket holds already.
static bool cmdUdpFlush(void *args)
{
  (void)args;

  if (!cmdUdpJustDrained())
  {
    cmdUdpTakeReady(true);
  }
  udp.is_fresh   = false;
  uint32_t taken = udp.taken.len - udp.taken.pos;
  uint32_t count = ez::qbufferAvailable(&uart_rx_q);

  ez::qbufferRead(&uart_rx_q, nullptr, count);
  udp.taken.pos = udp.taken.len;
  count += taken;
  if (count > 0)
  {
    traceEvent("flush discarded %u bytes", (unsigned)count);
  }
  return true;
}

static uint8_t cmdUdpRead(void *args)
{
  (void)args;

  if (udp.taken.pos == udp.taken.len)
  {
    uint32_t count = ez::qbufferAvailable(&uart_rx_q);

    count = count < sizeof(udp.taken.buf) ? count : (uint32_t)sizeof(udp.taken.buf);
    ez::qbufferRead(&uart_rx_q, udp.taken.buf, count);
    udp.taken.len = count;
    udp.taken.pos = 0;
    if (count == 0)
    {
      return 0;
    }
  }
  return udp.taken.buf[udp.taken.pos++];
}

static uint32_t cmdUdpWrite(void *args, uint8_t *p_data, uint32_t length)
{
  (void)args;

  if (!is_init || !is_open)
  {
    return 0;
  }
  udp.is_drained = false;
  int ret        = ez::socketWrite(&ez_udp, p_data, length);
  return ret > 0 ? (uint32_t)ret : 0;
}

static bool cmdUdpIoctl(uint32_t ctl, void *p_data, uint32_t length)
{
  ez::ez_ip_addr_t ip_addr;

  if (ctl == CMD_UDP_CTL_AWAKE_WAIT)
  {
    if (p_data == nullptr || length != sizeof(bool))
    {
      return false;
    }
    udp.wait.is_awake = *(const bool *)p_data;
    return true;
  }
  if (ctl == CMD_CTL_PEERS)
  {
    return p_data != nullptr && length == sizeof(cmd_peers_t) && cmdUdpHoldWindow((cmd_peers_t *)p_data);
  }
  if (ctl == CMD_UDP_CTL_GET_BOARDS)
  {
    if (p_data == nullptr || length != sizeof(cmd_udp_boards_t))
    {
      return false;
    }
    memcpy(p_data, &udp.window.boards, sizeof(cmd_udp_boards_t));
    return true;
  }
  if (ctl == CMD_UDP_CTL_GET_PEER)
  {
    // Of many boards that answered, none is the link's.
    if (p_data == nullptr || length == 0 || !udp.peer.is_known || udp.window.boards.count > 1)
    {
      return false;
    }
    snprintf((char *)p_data, length, "%s", udp.peer.text);
    return true;
  }
  if (ctl == CMD_CTL_RX_PENDING)
  {
    if (p_data == nullptr || length != sizeof(cmd_rx_pending_t))
    {
      return false;
    }
    if (!cmdUdpJustDrained())
    {
      cmdUdpTakeReady(true);
    }
    ((cmd_rx_pending_t *)p_data)->count = cmdUdpQueued();
    return true;
  }
  if (ctl == CMD_UDP_CTL_SHOW_IP)
  {
    if (ez::socketGetRemoteIP(&ez_udp, &ip_addr) == EZ_OK)
    {
      printf("ip : %s : %d\n", ip_addr.ip_addr, (int)ip_addr.port);
    }
    else
    {
      printf("ip : unknown\n");
    }
  }
  return true;
}
