// The packet link over UDP. Received datagrams are queued as a byte stream
// in uart_rx_q (named after the serial channel's receive queue it stands in
// for), so the link reads this transport as it reads a serial port.
//
// Three threads: the main thread runs every driver operation; the receiving
// thread (rxd_thread), from open to close, moves each datagram into the
// queue and wakes the main thread's wait for it, and wakes that wait on an
// interrupt too; the second thread (con_thread) sleeps one second after
// open and then stops the socket layer if the link was closed meanwhile.
// close joins both, so a close within a second of open waits out that
// second (an interrupt cuts it short).
#include "cmd_udp.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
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

typedef struct
{
  char     ip_addr[32];
  uint32_t port;
} cmd_udp_args_t;

static_assert(sizeof(cmd_udp_args_t) == 36, "address text, then argument word 8");
static_assert(sizeof(cmd_udp_args_t) <= sizeof(((cmd_driver_t *)nullptr)->args), "fits the argument words");

// Argument word 9: the address text named its port, so the peer is that
// address and port exactly. Word 10: the address was taken; a link on a
// refused one does not open.
#define CMD_UDP_ARG_EXACT_PEER 9
#define CMD_UDP_ARG_USABLE     10

static ez::ez_socket_t   ez_udp;
static std::thread       rxd_thread;
static std::thread       con_thread;
static bool              is_init = false;
static std::atomic<bool> is_open{false};
static uint8_t           uart_rx_buf[CMD_UDP_RX_Q_LEN];
static ez::qbuffer_t     uart_rx_q;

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

// What the transport keeps besides the socket, the threads and the queue.
// Which thread takes which lock:
// - down_lock: close (main thread) and the second thread, so their two
//   shut-downs of the socket layer never overlap.
// - rx_lock with rx_cond: the receiving thread to signal queued bytes or an
//   interrupt, the main thread to wait for them in wait().
// - con_lock with con_cond and con_wake: the main thread to re-arm (open)
//   and cut short (close on an interrupt) the second thread's one-second
//   wait, the second thread to wait.
// - peer_lock over peer: the receiving thread writes it once, at the first
//   datagram taken; the main thread clears it at open and reads it (ioctl).
// No lock is held while another is taken. wait, taken and refused are the
// main thread's alone.
typedef struct
{
  std::mutex              down_lock;
  std::mutex              rx_lock;
  std::condition_variable rx_cond;
  std::mutex              con_lock;
  std::condition_variable con_cond;
  bool                    con_wake;
  std::mutex              peer_lock;
  cmd_udp_peer_t          peer;
  cmd_udp_wait_t          wait;
  cmd_udp_taken_t         taken;
  char                    refused[AP_ADDR_WHY_MAX];  // why the address was not taken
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

static void cmdUdpConThread(void)
{
  {
    std::unique_lock<std::mutex> lock(udp.con_lock);
    udp.con_cond.wait_for(lock, std::chrono::milliseconds(1000), [] { return udp.con_wake; });
  }
  std::lock_guard<std::mutex> lock(udp.down_lock);
  if (!is_open)
  {
    ez::socketDeInit(&ez_udp);
  }
}

// The peer lock has taken its device (the first datagram accepted).
static void cmdUdpNotePeer(void)
{
  ez::ez_ip_addr_t ip_addr;
  char             text[CMD_UDP_PEER_MAX];

  if (ez::socketGetRemoteIP(&ez_udp, &ip_addr) != EZ_OK)
  {
    return;
  }
  snprintf(text, sizeof(text), "%s:%u", ip_addr.ip_addr, (unsigned)ip_addr.port);
  {
    std::lock_guard<std::mutex> lock(udp.peer_lock);
    memcpy(udp.peer.text, text, sizeof(text));
    udp.peer.is_known = true;
  }
  traceEvent("udp peer %s", text);
}

// Receiving thread: a datagram from a sender other than the device.
static void cmdUdpDropped(const ez::ez_ip_addr_t *p_from, int length)
{
  traceEvent("udp dropped %d bytes from %s:%u (not the device)", length, p_from->ip_addr, (unsigned)p_from->port);
}

// Receiving thread: wakes the main thread's wait. Taking the lock orders the
// wake-up after the wait's look at the queue and the interrupt flag; it is
// let go first, so the woken thread does not block on it at once.
static void cmdUdpWakeWait(void)
{
  {
    std::lock_guard<std::mutex> lock(udp.rx_lock);
  }
  udp.rx_cond.notify_all();
}

// Sleeps in the receive until a datagram comes, the link is closed, or an
// interrupt is requested; the interrupt's handle stays ready, so after
// passing it on once the thread waits for datagrams alone.
static void cmdUdpRxdThread(void)
{
  uint8_t  buf[CMD_UDP_RX_BUF_LEN];
  bool     is_peer = false;
  intptr_t h_abort = bspAbortHandle();

  while (is_open)
  {
    int len = ez::socketReadWait(&ez_udp, buf, sizeof(buf), EZ_WAIT_FOREVER, h_abort);

    if (len > 0)
    {
      if (!is_peer)
      {
        is_peer = true;
        cmdUdpNotePeer();
      }
      ez::qbufferWrite(&uart_rx_q, buf, (uint32_t)len);
      cmdUdpWakeWait();
    }
    else if (len == 0 && h_abort != EZ_NO_HANDLE && bspIsAborted())
    {
      h_abort = EZ_NO_HANDLE;
      cmdUdpWakeWait();
    }
    else if (len < 0 && is_open)
    {
      // A socket that fails every receive (or was never created) must not spin a core.
      ez::delay(1);
    }
  }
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
  udp.wait = cmd_udp_wait_none;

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
  // receiving thread starts, so no datagram that came before is taken.
  ez::socketSetPeerFilter(&ez_udp, true);
  ez::socketSetDropHook(&ez_udp, cmdUdpDropped);
  ez::socketSetRemoteIP(&ez_udp, p_args->ip_addr, p_args->port);
  if (((uint32_t *)args)[CMD_UDP_ARG_EXACT_PEER] != 0)
  {
    ez::socketSetPeerExact(&ez_udp);
  }
  {
    std::lock_guard<std::mutex> lock(udp.peer_lock);
    udp.peer.is_known = false;
  }

  {
    std::lock_guard<std::mutex> lock(udp.con_lock);
    udp.con_wake = false;
  }
  con_thread = std::thread(cmdUdpConThread);

  is_open    = true;
  rxd_thread = std::thread(cmdUdpRxdThread);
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
  {
    std::lock_guard<std::mutex> lock(udp.down_lock);
    ez::socketClose(&ez_udp);
    // Wakes the receiving thread's blocked receive.
    ez::socketDestroy(&ez_udp);
  }
  rxd_thread.join();

  // An interrupted run must not wait out the rest of the second.
  if (bspIsAborted())
  {
    std::lock_guard<std::mutex> lock(udp.con_lock);
    udp.con_wake = true;
    udp.con_cond.notify_all();
  }
  con_thread.join();

  std::lock_guard<std::mutex> lock(udp.down_lock);
  ez::socketDeInit(&ez_udp);
  return true;
}

// Keeps the time the last answer took; a wait opens at the first call that
// finds the queue empty and closes at the first call that finds bytes.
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
    if (ez::qbufferAvailable(&uart_rx_q) > 0)
    {
      return true;
    }
    std::this_thread::yield();
  }
  return ez::qbufferAvailable(&uart_rx_q) > 0;
}

static uint32_t cmdUdpAvailable(void *args)
{
  (void)args;

  if (udp.taken.pos < udp.taken.len)
  {
    return udp.taken.len - udp.taken.pos + ez::qbufferAvailable(&uart_rx_q);
  }
  uint32_t ret = ez::qbufferAvailable(&uart_rx_q);
  cmdUdpWaitTrack(ret > 0);
  return ret;
}

// One sleep until a datagram is queued, the time passes or an interrupt is
// requested (the receiving thread wakes it for each).
static bool cmdUdpWait(void *args, uint32_t timeout_us)
{
  if (cmdUdpAvailable(args) > 0)
  {
    return true;
  }
  // Nothing can arrive on a closed link: the time is slept out.
  if (!is_open)
  {
    bspWaitAbort(timeout_us);
    return false;
  }
  if (cmdUdpSpinWait())
  {
    return true;
  }
  auto                         until = std::chrono::steady_clock::now() + std::chrono::microseconds(timeout_us);
  std::unique_lock<std::mutex> lock(udp.rx_lock);
  return udp.rx_cond.wait_until(lock, until, [] { return ez::qbufferAvailable(&uart_rx_q) > 0 || bspIsAborted(); }) &&
         ez::qbufferAvailable(&uart_rx_q) > 0;
}

// Discards on the consumer's side only: the receiving thread may be appending.
static bool cmdUdpFlush(void *args)
{
  (void)args;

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
  int ret = ez::socketWrite(&ez_udp, p_data, length);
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
  if (ctl == CMD_UDP_CTL_GET_PEER)
  {
    std::lock_guard<std::mutex> lock(udp.peer_lock);
    if (p_data == nullptr || length == 0 || !udp.peer.is_known)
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
    ((cmd_rx_pending_t *)p_data)->count = udp.taken.len - udp.taken.pos + ez::qbufferAvailable(&uart_rx_q);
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
