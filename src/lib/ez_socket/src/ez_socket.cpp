#include "ez_socket.h"

#include <string.h>

#include "ez_port.h"
#include "ez_utils.h"

namespace ez {

// A close waits at most this long for a call on the handle in another thread to return.
#define EZ_SOCKET_DRAIN_MS 2000

// Library-wide: the platform socket layer is started.
static std::atomic<bool> is_init{false};

static void socketCopyText(char *p_dst, const char *p_src)
{
  if (p_src == nullptr)
  {
    p_dst[0] = 0;
    return;
  }
  strncpy(p_dst, p_src, 31);
  p_dst[31] = 0;
}

static void socketMakeAddr(ez_sockaddr_in_t *p_addr, uint32_t addr, uint32_t port)
{
  memset(p_addr, 0, sizeof(*p_addr));
  p_addr->sin_family = portAddrFamilyInet();
  p_addr->sin_port   = portHtons((uint16_t)port);
  p_addr->sin_addr   = addr;
}

static void socketAddrToIp(const ez_sockaddr_in_t *p_addr, ez_ip_addr_t *p_ip)
{
  p_ip->port = portNtohs(p_addr->sin_port);
  portInetNtoa(p_addr->sin_addr, p_ip->ip_addr, sizeof(p_ip->ip_addr));
}

static bool socketIsTcpServer(ez_socket_t *p_socket)
{
  return p_socket->role == EZ_SOCKET_SERVER && p_socket->protocol == EZ_SOCKET_TCP;
}

static ez_err_t socketIsValid(ez_socket_t *p_socket)
{
  if (p_socket == nullptr)
  {
    EZ_LOG_TRACE_ERROR(0);
    return EZ_ERR;
  }
  if (!is_init || !p_socket->is_init)
  {
    EZ_LOG_TRACE_ERROR(0);
    p_socket->err_code = EZ_ERR;
    return EZ_ERR;
  }
  if (!p_socket->is_created)
  {
    EZ_LOG_TRACE_ERROR(0);
    p_socket->err_code = EZ_ERR_SOCKET_CREATE;
    return EZ_ERR_SOCKET_CREATE;
  }
  return EZ_OK;
}

// Takes a handle for one call. The count is raised before the handle is
// read, and a close clears the handle before it waits for the count to fall,
// so a descriptor is never closed while a call may still use it.
static ez_handle_t socketIoBegin(std::atomic<ez_handle_t> *p_handle, std::atomic<uint32_t> *p_count)
{
  p_count->fetch_add(1);

  ez_handle_t h = p_handle->load();
  if (!portSocketIsOpen(h))
  {
    p_count->fetch_sub(1);
    return EZ_INVALID_SOCKET;
  }
  return h;
}

static void socketIoEnd(std::atomic<uint32_t> *p_count)
{
  p_count->fetch_sub(1);
}

// Clears the handle, wakes calls blocked on it (h_wake: their waits' wake-up
// object), waits for them, then closes it.
static int socketIoClose(std::atomic<ez_handle_t> *p_handle, std::atomic<uint32_t> *p_count, intptr_t h_wake,
                         bool *p_was_open)
{
  ez_handle_t h = p_handle->exchange(EZ_INVALID_SOCKET);

  *p_was_open = portSocketIsOpen(h);
  if (!*p_was_open)
  {
    return 0;
  }
  portSocketShutdown(h, h_wake);
  // A deadline, not a count of sleeps: each sleep may last a timer tick
  // (15 ms on Windows) rather than 1 ms. The library's own clock: the wait
  // is for other threads to leave their system calls, which only real time
  // bounds.
  uint32_t start = millis();
  while (p_count->load() > 0 && millis() - start < EZ_SOCKET_DRAIN_MS)
  {
    portSleepMs(1);
  }
  return portSocketClose(h);
}

// Reads, writes and the option setters use the connection of a TCP server and the
// socket otherwise (a UDP server has no connection, so its options go to its socket).
static std::atomic<ez_handle_t> *socketOptHandle(ez_socket_t *p_socket, std::atomic<uint32_t> **pp_count)
{
  if (socketIsTcpServer(p_socket))
  {
    *pp_count = &p_socket->io_client;
    return &p_socket->h_client;
  }
  *pp_count = &p_socket->io_socket;
  return &p_socket->h_socket;
}

static int socketSetOpt(ez_socket_t *p_socket, ez_port_opt_t opt, int value)
{
  std::atomic<uint32_t>    *p_count;
  std::atomic<ez_handle_t> *p_handle = socketOptHandle(p_socket, &p_count);
  ez_handle_t               h        = socketIoBegin(p_handle, p_count);
  int                       ret      = -1;

  if (portSocketIsOpen(h))
  {
    ret = portSocketSetOpt(h, opt, value);
    socketIoEnd(p_count);
  }
  return ret;
}

ez_err_t socketInit(ez_socket_t *p_socket, ez_role_t socket_role, ez_protocol_t protocol)
{
  logDebug("socketInit() : %s\n", socket_role != 0 ? "Client" : "Server");

  if (p_socket == nullptr)
  {
    return EZ_ERR;
  }
  if (!is_init)
  {
    int ret = portSocketStartup();
    if (ret != 0)
    {
      EZ_LOG_TRACE_ERROR(ret);
      return EZ_ERR_SOCKET_INIT;
    }
    is_init = true;
  }

  p_socket->is_init      = true;
  p_socket->is_created   = false;
  p_socket->is_connected = false;
  p_socket->is_local_ip  = false;
  p_socket->is_remote_ip = false;
  p_socket->is_broadcast = false;
  p_socket->err_code     = EZ_OK;
  p_socket->h_socket     = EZ_INVALID_SOCKET;
  p_socket->h_wake       = EZ_NO_HANDLE;
  p_socket->h_client     = EZ_INVALID_SOCKET;
  p_socket->role         = socket_role;
  p_socket->protocol     = protocol;
  p_socket->packet_id    = 0;
  {
    std::lock_guard<std::mutex> lock(p_socket->remote_lock);
    p_socket->peer_mode     = EZ_PEER_ANY;
    p_socket->peer_any_host = true;
  }
  p_socket->drop_hook = nullptr;
  return EZ_OK;
}

ez_err_t socketDeInit(ez_socket_t *p_socket)
{
  ez_err_t ret = EZ_OK;

  logDebug("socketDeInit(%d)\n", is_init ? 1 : 0);

  if (!is_init)
  {
    return EZ_OK;
  }
  if (p_socket != nullptr)
  {
    socketClose(p_socket);
    socketDestroy(p_socket);
  }
  int result = portSocketCleanup();
  if (result != 0)
  {
    EZ_LOG_TRACE_ERROR(result);
    ret = EZ_ERR_SOCKET_DEINIT;
    if (p_socket != nullptr)
    {
      p_socket->err_code = ret;
    }
  }
  is_init = false;
  return ret;
}

ez_err_t socketCreate(ez_socket_t *p_socket)
{
  logDebug("socketCreate() \n");

  if (p_socket == nullptr)
  {
    EZ_LOG_TRACE_ERROR(0);
    return EZ_ERR;
  }
  if (!is_init || !p_socket->is_init)
  {
    EZ_LOG_TRACE_ERROR(0);
    p_socket->err_code = EZ_ERR;
    return EZ_ERR;
  }

  ez_handle_t h      = portSocketOpen(p_socket->protocol);
  p_socket->h_socket = h;
  if (!portSocketIsOpen(h))
  {
    EZ_LOG_TRACE_ERROR(0);
    p_socket->err_code = EZ_ERR_SOCKET_SOCKET;
    return EZ_ERR_SOCKET_SOCKET;
  }
  // Results not looked at: TCP_NODELAY is refused on a UDP socket and changes nothing.
  portSocketSetOpt(h, EZ_PORT_OPT_REUSEADDR, 1);
  portSocketSetOpt(h, EZ_PORT_OPT_NODELAY, 1);

  p_socket->h_wake     = portSocketWakeOpen();
  p_socket->is_created = true;
  return EZ_OK;
}

ez_err_t socketSetReceiveTimeout(ez_socket_t *p_socket, uint32_t milliseconds)
{
  logDebug("socketSetReceiveTimeout() %d\n", (int)milliseconds);

  ez_err_t ret = socketIsValid(p_socket);
  if (ret != EZ_OK)
  {
    EZ_LOG_TRACE_ERROR(0);
    return ret;
  }
  socketSetOpt(p_socket, EZ_PORT_OPT_RCVTIMEO_MS, (int)milliseconds);
  return EZ_OK;
}

ez_err_t socketSetBroadCast(ez_socket_t *p_socket, bool broad_cast)
{
  logDebug("socketSetBroadCast(%s)\n", broad_cast ? "True" : "False");

  ez_err_t ret = socketIsValid(p_socket);
  if (ret != EZ_OK)
  {
    EZ_LOG_TRACE_ERROR(0);
    return ret;
  }
  p_socket->is_broadcast = broad_cast;
  socketSetOpt(p_socket, EZ_PORT_OPT_BROADCAST, broad_cast ? 1 : 0);
  return EZ_OK;
}

ez_err_t socketBind(ez_socket_t *p_socket, const char *ip_addr, uint32_t port)
{
  logDebug("socketBind() : ip %s, port %d\n", ip_addr != nullptr ? ip_addr : "any", (int)port);

  ez_err_t ret = socketIsValid(p_socket);
  if (ret != EZ_OK)
  {
    EZ_LOG_TRACE_ERROR(0);
    return ret;
  }

  uint32_t addr = ip_addr != nullptr ? portInetAddr(ip_addr) : portHtonl(0);
  socketMakeAddr(&p_socket->socket_addr, addr, port);
  p_socket->local_ip.port = port;

  ez_handle_t h = p_socket->h_socket;
  // A port the system picks must be this socket's alone: with SO_REUSEADDR
  // Linux may hand one already bound with it to another socket (another
  // board's link in a line of boards), which then takes its datagrams.
  if (port == 0)
  {
    portSocketSetOpt(h, EZ_PORT_OPT_REUSEADDR, 0);
  }
  int result = portSocketBind(h, &p_socket->socket_addr);
  if (result != 0)
  {
    EZ_LOG_TRACE_ERROR(result);
    p_socket->err_code = EZ_ERR_SOCKET_BIND;
    return EZ_ERR_SOCKET_BIND;
  }
  return EZ_OK;
}

ez_err_t socketListen(ez_socket_t *p_socket, int baklog)
{
  logDebug("socketListen() : baklog %d\n", baklog);

  ez_err_t ret = socketIsValid(p_socket);
  if (ret != EZ_OK)
  {
    EZ_LOG_TRACE_ERROR(ret);
    return ret;
  }
  int result = portSocketListen(p_socket->h_socket, baklog);
  if (result != 0)
  {
    EZ_LOG_TRACE_ERROR(result);
    p_socket->err_code = EZ_ERR_SOCKET_LISTEN;
    return EZ_ERR_SOCKET_LISTEN;
  }
  return EZ_OK;
}

ez_err_t socketAccept(ez_socket_t *p_socket)
{
  logDebug("socketAccept()\n");

  ez_err_t ret = socketIsValid(p_socket);
  if (ret != EZ_OK)
  {
    EZ_LOG_TRACE_ERROR(ret);
    return ret;
  }

  ez_handle_t h_client = EZ_INVALID_SOCKET;
  ez_handle_t h        = socketIoBegin(&p_socket->h_socket, &p_socket->io_socket);
  if (portSocketIsOpen(h))
  {
    h_client = portSocketAccept(h, &p_socket->client_addr);
    socketIoEnd(&p_socket->io_socket);
  }
  p_socket->h_client = h_client;
  if (!portSocketIsOpen(h_client))
  {
    EZ_LOG_TRACE_ERROR(0);
    p_socket->is_connected = false;
    p_socket->err_code     = EZ_ERR_SOCKET_ACCEPT;
    return EZ_ERR_SOCKET_ACCEPT;
  }
  {
    std::lock_guard<std::mutex> lock(p_socket->remote_lock);
    socketAddrToIp(&p_socket->client_addr, &p_socket->remote_ip);
    p_socket->is_remote_ip = true;
  }
  p_socket->is_connected = true;
  return EZ_OK;
}

ez_err_t socketConnect(ez_socket_t *p_socket, const char *ip_addr, uint32_t port)
{
  logDebug("socketConnect() : ip %s, port %d\n", ip_addr != nullptr ? ip_addr : "", (int)port);

  ez_err_t ret = socketIsValid(p_socket);
  if (ret != EZ_OK)
  {
    EZ_LOG_TRACE_ERROR(ret);
    return ret;
  }

  socketMakeAddr(&p_socket->socket_addr, portInetAddr(ip_addr != nullptr ? ip_addr : ""), port);

  int         result = -1;
  ez_handle_t h      = socketIoBegin(&p_socket->h_socket, &p_socket->io_socket);
  if (portSocketIsOpen(h))
  {
    result = portSocketConnect(h, &p_socket->socket_addr);
    socketIoEnd(&p_socket->io_socket);
  }
  if (result != 0)
  {
    p_socket->is_connected = false;
    p_socket->err_code     = EZ_ERR_SOCKET_CONNECT;
    return EZ_ERR_SOCKET_CONNECT;
  }
  {
    std::lock_guard<std::mutex> lock(p_socket->remote_lock);
    socketAddrToIp(&p_socket->socket_addr, &p_socket->remote_ip);
    p_socket->is_remote_ip = true;
  }
  p_socket->is_connected = true;
  return EZ_OK;
}

bool socketIsConnected(ez_socket_t *p_socket)
{
  return p_socket->is_connected;
}

// The destination is copied under the lock so a send never sees an address
// half replaced by the receiving thread.
static bool socketGetDestination(ez_socket_t *p_socket, ez_sockaddr_in_t *p_addr)
{
  std::lock_guard<std::mutex> lock(p_socket->remote_lock);

  if (!p_socket->is_remote_ip && !p_socket->is_broadcast)
  {
    return false;
  }
  *p_addr = p_socket->remote_ip.socket_addr;
  return true;
}

int socketWrite(ez_socket_t *p_socket, const uint8_t *p_data, uint32_t length)
{
  ez_err_t err = socketIsValid(p_socket);
  if (err != EZ_OK)
  {
    EZ_LOG_TRACE_ERROR(err);
    return -1;
  }

  std::atomic<uint32_t>    *p_count;
  std::atomic<ez_handle_t> *p_handle = socketOptHandle(p_socket, &p_count);
  ez_handle_t               h        = socketIoBegin(p_handle, p_count);
  int                       ret      = -1;

  if (portSocketIsOpen(h))
  {
    if (p_socket->protocol == EZ_SOCKET_TCP || p_socket->is_connected)
    {
      ret = portSocketSend(h, p_data, length);
    }
    else
    {
      ez_sockaddr_in_t dst;
      if (socketGetDestination(p_socket, &dst))
      {
        ret = portSocketSendTo(h, p_data, length, &dst);
      }
    }
    socketIoEnd(p_count);
  }

  if (ret <= 0)
  {
    EZ_LOG_TRACE_ERROR(ret);
    p_socket->err_code = EZ_ERR_SOCKET_WRITE;
  }
  return ret;
}

// Decides whether a datagram's sender is taken; when it is, it becomes the
// remote address (and, under the peer lock, the only peer from then on).
static bool socketTakeSender(ez_socket_t *p_socket, const ez_sockaddr_in_t *p_from)
{
  std::lock_guard<std::mutex> lock(p_socket->remote_lock);

  switch (p_socket->peer_mode)
  {
    case EZ_PEER_WAIT:
      if (!p_socket->peer_any_host && p_from->sin_addr != p_socket->peer_addr.sin_addr)
      {
        return false;
      }
      p_socket->peer_addr = *p_from;
      p_socket->peer_mode = EZ_PEER_LOCKED;
      break;
    case EZ_PEER_LOCKED:
      if (p_from->sin_addr != p_socket->peer_addr.sin_addr || p_from->sin_port != p_socket->peer_addr.sin_port)
      {
        return false;
      }
      break;
    default:
      break;
  }
  p_socket->remote_ip.socket_addr = *p_from;
  socketAddrToIp(p_from, &p_socket->remote_ip);
  p_socket->is_remote_ip = true;
  return true;
}

// Receives one datagram; *p_taken is false when the peer lock dropped it.
static int socketReadFromOnce(ez_socket_t *p_socket, ez_handle_t h, uint8_t *p_data, uint32_t length, bool *p_taken)
{
  ez_sockaddr_in_t from;
  int              ret = portSocketRecvFrom(h, p_data, length, &from);

  *p_taken = ret >= 0 && socketTakeSender(p_socket, &from);
  if (ret < 0)
  {
    // The stored record stays; only the flag says it is unknown.
    p_socket->is_remote_ip = false;
  }
  else if (!*p_taken)
  {
    ez_drop_hook_t p_hook = p_socket->drop_hook.load();
    if (p_hook != nullptr)
    {
      ez_ip_addr_t from_ip = {};
      from_ip.socket_addr  = from;
      socketAddrToIp(&from, &from_ip);
      p_hook(&from_ip, p_data, ret);
    }
  }
  return ret;
}

static int socketReadFrom(ez_socket_t *p_socket, ez_handle_t h, uint8_t *p_data, uint32_t length)
{
  bool taken = false;
  int  ret   = 0;

  // A datagram from a sender other than the peer: dropped, wait for the next.
  while (ret >= 0 && !taken)
  {
    ret = socketReadFromOnce(p_socket, h, p_data, length, &taken);
  }
  return ret;
}

// Receives only what is there already: a stranger's datagram gives 0.
static int socketReadReady(ez_socket_t *p_socket, ez_handle_t h, uint8_t *p_data, uint32_t length)
{
  bool taken;

  if (p_socket->protocol == EZ_SOCKET_TCP || p_socket->is_connected)
  {
    return portSocketRecv(h, p_data, length);
  }
  int ret = socketReadFromOnce(p_socket, h, p_data, length, &taken);
  return taken || ret < 0 ? ret : 0;
}

// Waits on h (taken by the caller) until it has something to receive, then
// takes it; 0 when the time passed, h_extra is ready or it was woken.
static int socketWaitAndRead(ez_socket_t *p_socket, std::atomic<ez_handle_t> *p_handle, ez_handle_t h,
                             uint8_t *p_data, uint32_t length, uint32_t timeout_ms, intptr_t h_extra)
{
  uint32_t start = millis();

  while (true)
  {
    uint32_t spent = millis() - start;
    uint32_t left  = timeout_ms == EZ_WAIT_FOREVER ? EZ_WAIT_FOREVER : (spent < timeout_ms ? timeout_ms - spent : 0);
    int      ready = portSocketWait(h, p_socket->h_wake, h_extra, left);

    // A close under the wait: the handle is no longer this one.
    if (ready < 0 || p_handle->load() != h)
    {
      return -1;
    }
    if (ready == 0)
    {
      return 0;
    }
    int ret = socketReadReady(p_socket, h, p_data, length);
    // Nothing taken yet the time goes on: a datagram the peer lock dropped.
    if (ret != 0 || p_socket->protocol == EZ_SOCKET_TCP || left == 0)
    {
      return ret;
    }
  }
}

// One receive on the handle reads use, of a valid record; with is_wait, as
// socketReadWait. The trace lines stay with the callers, which they name.
static int socketReadOn(ez_socket_t *p_socket, uint8_t *p_data, uint32_t length, bool is_wait, uint32_t timeout_ms,
                        intptr_t h_extra)
{
  std::atomic<uint32_t>    *p_count;
  std::atomic<ez_handle_t> *p_handle = socketOptHandle(p_socket, &p_count);
  ez_handle_t               h        = socketIoBegin(p_handle, p_count);
  int                       ret      = -1;

  if (portSocketIsOpen(h))
  {
    if (is_wait)
    {
      ret = socketWaitAndRead(p_socket, p_handle, h, p_data, length, timeout_ms, h_extra);
    }
    else if (p_socket->protocol == EZ_SOCKET_TCP || p_socket->is_connected)
    {
      ret = portSocketRecv(h, p_data, length);
    }
    else
    {
      ret = socketReadFrom(p_socket, h, p_data, length);
    }
    socketIoEnd(p_count);
  }
  return ret;
}

int socketRead(ez_socket_t *p_socket, uint8_t *p_data, uint32_t length)
{
  ez_err_t err = socketIsValid(p_socket);
  if (err != EZ_OK)
  {
    EZ_LOG_TRACE_ERROR(err);
    return -1;
  }

  int ret = socketReadOn(p_socket, p_data, length, false, 0, EZ_NO_HANDLE);
  if (ret > 0)
  {
    return ret;
  }
  if (p_socket->is_connected)
  {
    EZ_LOG_TRACE_ERROR(ret);
  }
  p_socket->err_code = EZ_ERR_SOCKET_READ;
  return ret;
}

// A wait that ends with nothing taken has not failed.
int socketReadWait(ez_socket_t *p_socket, uint8_t *p_data, uint32_t length, uint32_t timeout_ms, intptr_t h_extra)
{
  ez_err_t err = socketIsValid(p_socket);
  if (err != EZ_OK)
  {
    EZ_LOG_TRACE_ERROR(err);
    return -1;
  }

  int ret = socketReadOn(p_socket, p_data, length, true, timeout_ms, h_extra);
  if (ret < 0)
  {
    p_socket->err_code = EZ_ERR_SOCKET_READ;
  }
  return ret;
}

int socketReadForLength(ez_socket_t *p_socket, uint8_t *p_data, uint32_t length)
{
  uint32_t received = 0;
  int      ret      = 0;

  while (received < length)
  {
    ret = socketRead(p_socket, p_data + received, length - received);
    if (ret <= 0)
    {
      break;
    }
    received += (uint32_t)ret;
  }
  return ret;
}

ez_err_t socketClose(ez_socket_t *p_socket)
{
  ez_err_t ret = EZ_OK;

  if (p_socket == nullptr)
  {
    return EZ_ERR;
  }
  ez_handle_t h_client = p_socket->h_client;
  if (portSocketIsOpen(h_client))
  {
    logDebug("socketClose() %d\n", (int)h_client);
  }

  bool was_open;
  int  result = socketIoClose(&p_socket->h_client, &p_socket->io_client, EZ_NO_HANDLE, &was_open);
  if (was_open && result != 0)
  {
    EZ_LOG_TRACE_ERROR(result);
    p_socket->err_code = EZ_ERR_SOCKET_CLOSE;
    ret                = EZ_ERR_SOCKET_CLOSE;
  }
  p_socket->is_connected = false;
  return ret;
}

ez_err_t socketDestroy(ez_socket_t *p_socket)
{
  ez_err_t ret = EZ_OK;

  if (p_socket == nullptr || !p_socket->is_created)
  {
    return EZ_OK;
  }
  logDebug("socketDestroy() \n");
  socketClose(p_socket);

  bool was_open;
  int  result = socketIoClose(&p_socket->h_socket, &p_socket->io_socket, p_socket->h_wake, &was_open);
  portSocketWakeClose(p_socket->h_wake.exchange(EZ_NO_HANDLE));
  if (was_open && result != 0)
  {
    EZ_LOG_TRACE_ERROR(result);
    p_socket->err_code = EZ_ERR_SOCKET_CLOSE;
    ret                = EZ_ERR_SOCKET_CLOSE;
  }
  p_socket->is_created   = false;
  p_socket->is_connected = false;
  return ret;
}

bool socketIsRemtoeIP(ez_socket_t *p_socket)
{
  return p_socket->is_remote_ip;
}

ez_err_t socketGetRemoteIP(ez_socket_t *p_socket, ez_ip_addr_t *p_ip_addr)
{
  std::lock_guard<std::mutex> lock(p_socket->remote_lock);

  if (!p_socket->is_remote_ip)
  {
    return EZ_ERR;
  }
  *p_ip_addr = p_socket->remote_ip;
  return EZ_OK;
}

ez_err_t socketSetRemoteIP(ez_socket_t *p_socket, const char *ip_addr, uint32_t port)
{
  ez_sockaddr_in_t addr;
  // Looked up outside the lock: the interface list may take a while.
  socketMakeAddr(&addr, portInetAddr(ip_addr != nullptr ? ip_addr : ""), port);
  bool any_host = portIsBroadcastAddr(addr.sin_addr);

  std::lock_guard<std::mutex> lock(p_socket->remote_lock);
  p_socket->remote_ip.socket_addr = addr;
  socketCopyText(p_socket->remote_ip.ip_addr, ip_addr);
  p_socket->remote_ip.port = port;
  p_socket->is_remote_ip   = true;
  if (p_socket->peer_mode != EZ_PEER_ANY)
  {
    p_socket->peer_addr     = addr;
    p_socket->peer_any_host = any_host;
    p_socket->peer_mode     = EZ_PEER_WAIT;
  }
  return EZ_OK;
}

ez_err_t socketSetPeerExact(ez_socket_t *p_socket)
{
  if (p_socket == nullptr)
  {
    return EZ_ERR;
  }
  std::lock_guard<std::mutex> lock(p_socket->remote_lock);
  if (p_socket->peer_mode == EZ_PEER_ANY || !p_socket->is_remote_ip)
  {
    return EZ_ERR;
  }
  if (!portIsBroadcastAddr(p_socket->remote_ip.socket_addr.sin_addr))
  {
    p_socket->peer_addr = p_socket->remote_ip.socket_addr;
    p_socket->peer_mode = EZ_PEER_LOCKED;
  }
  return EZ_OK;
}

ez_err_t socketSetPeerFilter(ez_socket_t *p_socket, bool enable)
{
  ez_ip_addr_t remote;

  if (p_socket == nullptr)
  {
    return EZ_ERR;
  }
  // Without a known destination the first responder is taken.
  bool known    = enable && socketGetRemoteIP(p_socket, &remote) == EZ_OK;
  bool any_host = !known || portIsBroadcastAddr(remote.socket_addr.sin_addr);

  std::lock_guard<std::mutex> lock(p_socket->remote_lock);
  if (!enable)
  {
    p_socket->peer_mode = EZ_PEER_ANY;
    return EZ_OK;
  }
  if (known)
  {
    p_socket->peer_addr = remote.socket_addr;
  }
  p_socket->peer_any_host = any_host;
  p_socket->peer_mode     = EZ_PEER_WAIT;
  return EZ_OK;
}

ez_err_t socketSetDropHook(ez_socket_t *p_socket, ez_drop_hook_t p_hook)
{
  if (p_socket == nullptr)
  {
    return EZ_ERR;
  }
  p_socket->drop_hook = p_hook;
  return EZ_OK;
}

ez_err_t socketLookupHost(const char *name, uint32_t *p_addr)
{
  if (name == nullptr || p_addr == nullptr)
  {
    return EZ_ERR;
  }
  return portLookupHost(name, p_addr) == 0 ? EZ_OK : EZ_ERR;
}

bool socketIsBroadcastAddr(uint32_t addr)
{
  return portIsBroadcastAddr(addr);
}

const char *socketLastError(void)
{
  return portLastError();
}

}
