#include "../../ez_port.h"

#include <stdio.h>
#include <string.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <mstcpip.h>

namespace ez {

static_assert(sizeof(ez_sockaddr_in_t) == sizeof(SOCKADDR_IN), "one layout for both records");

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

static WSADATA           wsa_data;
static thread_local char port_last_error[160];

static int portFail(const char *call)
{
  int  err = WSAGetLastError();
  char text[112];

  DWORD len = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, (DWORD)err, 0,
                             text, sizeof(text), nullptr);
  while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r' || text[len - 1] == ' '))
  {
    text[--len] = 0;
  }
  snprintf(port_last_error, sizeof(port_last_error), "%s() failed: %d %s", call, err, len > 0 ? text : "");
  return -1;
}

static SOCKET portSock(ez_handle_t h)
{
  return (SOCKET)h;
}

static void portToSys(const ez_sockaddr_in_t *p_addr, SOCKADDR_IN *p_sys)
{
  memset(p_sys, 0, sizeof(*p_sys));
  p_sys->sin_family           = AF_INET;
  p_sys->sin_port             = p_addr->sin_port;
  p_sys->sin_addr.S_un.S_addr = p_addr->sin_addr;
}

static void portFromSys(const SOCKADDR_IN *p_sys, ez_sockaddr_in_t *p_addr)
{
  memset(p_addr, 0, sizeof(*p_addr));
  p_addr->sin_family = (uint16_t)p_sys->sin_family;
  p_addr->sin_port   = p_sys->sin_port;
  p_addr->sin_addr   = p_sys->sin_addr.S_un.S_addr;
}

const char *portLastError(void)
{
  return port_last_error;
}

// Winsock 2.2; the result is the start-up's own error code (it does not set
// the last-error value).
int portSocketStartup(void)
{
  return WSAStartup(MAKEWORD(2, 2), &wsa_data);
}

int portSocketCleanup(void)
{
  return WSACleanup() == 0 ? 0 : WSAGetLastError();
}

// A Winsock handle counts as open when, read as a signed 32-bit value, it
// is above 0; INVALID_SOCKET reads as -1.
bool portSocketIsOpen(ez_handle_t h)
{
  return (int32_t)h > 0;
}

ez_handle_t portSocketOpen(ez_protocol_t protocol)
{
  SOCKET s;

  if (protocol == EZ_SOCKET_UDP)
  {
    s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  }
  else
  {
    s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  }
  if (s == INVALID_SOCKET)
  {
    portFail("socket");
    return EZ_INVALID_SOCKET;
  }
  // Child processes must not inherit the socket (as CLOEXEC on POSIX).
  SetHandleInformation((HANDLE)s, HANDLE_FLAG_INHERIT, 0);
  if (protocol == EZ_SOCKET_UDP)
  {
    // Without this, an ICMP port-unreachable for an earlier send fails the
    // next receive with WSAECONNRESET, which a POSIX UDP socket never does.
    BOOL  report = FALSE;
    DWORD bytes  = 0;
    WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof(report), nullptr, 0, &bytes, nullptr, nullptr);
  }
  return (ez_handle_t)s;
}

int portSocketSetOpt(ez_handle_t h, ez_port_opt_t opt, int value)
{
  int ret;

  switch (opt)
  {
    case EZ_PORT_OPT_REUSEADDR:
      ret = setsockopt(portSock(h), SOL_SOCKET, SO_REUSEADDR, (const char *)&value, sizeof(value));
      break;
    case EZ_PORT_OPT_NODELAY:
      ret = setsockopt(portSock(h), IPPROTO_TCP, TCP_NODELAY, (const char *)&value, sizeof(value));
      break;
    case EZ_PORT_OPT_BROADCAST:
      ret = setsockopt(portSock(h), SOL_SOCKET, SO_BROADCAST, (const char *)&value, sizeof(value));
      break;
    case EZ_PORT_OPT_RCVTIMEO_MS:
    {
      // Winsock takes the time-out as a 32-bit count of milliseconds.
      DWORD ms = (DWORD)value;
      ret      = setsockopt(portSock(h), SOL_SOCKET, SO_RCVTIMEO, (const char *)&ms, sizeof(ms));
      break;
    }
    default:
      WSASetLastError(WSAEINVAL);
      ret = SOCKET_ERROR;
      break;
  }
  return ret == 0 ? 0 : portFail("setsockopt");
}

int portSocketBind(ez_handle_t h, const ez_sockaddr_in_t *p_addr)
{
  SOCKADDR_IN sys;

  portToSys(p_addr, &sys);
  if (bind(portSock(h), (SOCKADDR *)&sys, sizeof(sys)) != 0)
  {
    return portFail("bind");
  }
  return 0;
}

int portSocketListen(ez_handle_t h, int backlog)
{
  return listen(portSock(h), backlog) == 0 ? 0 : portFail("listen");
}

ez_handle_t portSocketAccept(ez_handle_t h, ez_sockaddr_in_t *p_addr)
{
  SOCKADDR_IN sys;
  int         sys_len = sizeof(sys);

  memset(&sys, 0, sizeof(sys));
  SOCKET s = accept(portSock(h), (SOCKADDR *)&sys, &sys_len);
  if (s == INVALID_SOCKET)
  {
    portFail("accept");
    return EZ_INVALID_SOCKET;
  }
  SetHandleInformation((HANDLE)s, HANDLE_FLAG_INHERIT, 0);
  portFromSys(&sys, p_addr);
  return (ez_handle_t)s;
}

int portSocketConnect(ez_handle_t h, const ez_sockaddr_in_t *p_addr)
{
  SOCKADDR_IN sys;

  portToSys(p_addr, &sys);
  if (connect(portSock(h), (SOCKADDR *)&sys, sizeof(sys)) != 0)
  {
    return portFail("connect");
  }
  return 0;
}

// Winsock raises no signal for a peer that went away: the send just fails.
int portSocketSend(ez_handle_t h, const uint8_t *p_data, uint32_t length)
{
  int ret = send(portSock(h), (const char *)p_data, (int)length, 0);
  return ret == SOCKET_ERROR ? portFail("send") : ret;
}

int portSocketSendTo(ez_handle_t h, const uint8_t *p_data, uint32_t length, const ez_sockaddr_in_t *p_addr)
{
  SOCKADDR_IN sys;

  portToSys(p_addr, &sys);
  int ret = sendto(portSock(h), (const char *)p_data, (int)length, 0, (SOCKADDR *)&sys, sizeof(sys));
  return ret == SOCKET_ERROR ? portFail("sendto") : ret;
}

int portSocketRecv(ez_handle_t h, uint8_t *p_data, uint32_t length)
{
  int ret = recv(portSock(h), (char *)p_data, (int)length, 0);
  return ret == SOCKET_ERROR ? portFail("recv") : ret;
}

// Winsock itself drops a datagram longer than the buffer and fails with
// WSAEMSGSIZE; an unbound socket fails at once with WSAEINVAL.
int portSocketRecvFrom(ez_handle_t h, uint8_t *p_data, uint32_t length, ez_sockaddr_in_t *p_from)
{
  SOCKADDR_IN sys;
  int         sys_len = sizeof(sys);

  memset(&sys, 0, sizeof(sys));
  int ret = recvfrom(portSock(h), (char *)p_data, (int)length, 0, (SOCKADDR *)&sys, &sys_len);
  if (ret == SOCKET_ERROR)
  {
    return portFail("recvfrom");
  }
  // A shut-down socket may end the receive without a sender: that is the
  // wake-up, not an empty datagram.
  if (sys_len < (int)sizeof(SOCKADDR_IN) || sys.sin_family != AF_INET)
  {
    WSASetLastError(WSAESHUTDOWN);
    return portFail("recvfrom");
  }
  portFromSys(&sys, p_from);
  return ret;
}

// shutdown alone does not wake a receive blocked on an unconnected UDP
// socket; cancelling the handle's pending I/O does, for every thread, and
// leaves the handle allocated until portSocketClose.
int portSocketShutdown(ez_handle_t h, intptr_t h_wake)
{
  if (shutdown(portSock(h), SD_BOTH) != 0 && WSAGetLastError() != WSAENOTCONN)
  {
    portFail("shutdown");
  }
  CancelIoEx((HANDLE)portSock(h), nullptr);
  // Neither of the two signals the event a wait selected on the socket.
  if (h_wake != EZ_NO_HANDLE)
  {
    WSASetEvent((WSAEVENT)h_wake);
  }
  return 0;
}

// The event of the socket's waits: network events and the close signal it.
intptr_t portSocketWakeOpen(void)
{
  WSAEVENT ev = WSACreateEvent();
  return ev != WSA_INVALID_EVENT ? (intptr_t)ev : EZ_NO_HANDLE;
}

void portSocketWakeClose(intptr_t h_wake)
{
  if (h_wake != EZ_NO_HANDLE)
  {
    WSACloseEvent((WSAEVENT)h_wake);
  }
}

// Selecting events makes the socket non-blocking: it is made blocking again
// before the wait returns, as every other call expects it. A null h_extra
// is none, as EZ_NO_HANDLE.
int portSocketWait(ez_handle_t h, intptr_t h_wake, intptr_t h_extra, uint32_t timeout_ms)
{
  WSANETWORKEVENTS events;
  HANDLE           handles[2] = {(HANDLE)h_wake, (HANDLE)h_extra};
  DWORD            count      = h_extra != EZ_NO_HANDLE && h_extra != 0 ? 2 : 1;
  u_long           blocking   = 0;

  if (h_wake == EZ_NO_HANDLE)
  {
    WSASetLastError(WSA_INVALID_HANDLE);
    return portFail("WSAEventSelect");
  }
  if (WSAEventSelect(portSock(h), (WSAEVENT)h_wake, FD_READ | FD_CLOSE) != 0)
  {
    return portFail("WSAEventSelect");
  }
  DWORD ret = WaitForMultipleObjects(count, handles, FALSE, timeout_ms == EZ_WAIT_FOREVER ? INFINITE : timeout_ms);
  memset(&events, 0, sizeof(events));
  // Resets the event; a close has cleared the handle before it set it.
  WSAEnumNetworkEvents(portSock(h), (WSAEVENT)h_wake, &events);
  WSAEventSelect(portSock(h), nullptr, 0);
  ioctlsocket(portSock(h), FIONBIO, &blocking);
  if (ret == WAIT_FAILED)
  {
    return portFail("WaitForMultipleObjects");
  }
  return (events.lNetworkEvents & (FD_READ | FD_CLOSE)) != 0 ? 1 : 0;
}

int portSocketClose(ez_handle_t h)
{
  return closesocket(portSock(h)) == 0 ? 0 : portFail("closesocket");
}

uint32_t portInetAddr(const char *ip_addr)
{
  return (uint32_t)inet_addr(ip_addr);
}

void portInetNtoa(uint32_t addr, char *p_buf, size_t buf_len)
{
  IN_ADDR in;

  in.S_un.S_addr = addr;
  // inet_ntoa's buffer is shared by the threads of the process; copy at once.
  const char *p_text = inet_ntoa(in);
  if (buf_len == 0)
  {
    return;
  }
  snprintf(p_buf, buf_len, "%s", p_text != nullptr ? p_text : "");
}

uint16_t portHtons(uint16_t value)
{
  return htons(value);
}

uint16_t portNtohs(uint16_t value)
{
  return ntohs(value);
}

uint32_t portHtonl(uint32_t value)
{
  return htonl(value);
}

uint16_t portAddrFamilyInet(void)
{
  return AF_INET;
}

// The limited broadcast address, or the directed broadcast address of any
// local IPv4 interface (address | ~mask).
bool portIsBroadcastAddr(uint32_t addr)
{
  if (addr == htonl(INADDR_BROADCAST))
  {
    return true;
  }

  ULONG size = 0;
  if (GetIpAddrTable(nullptr, &size, FALSE) != ERROR_INSUFFICIENT_BUFFER || size == 0)
  {
    return false;
  }
  MIB_IPADDRTABLE *p_table = (MIB_IPADDRTABLE *)malloc(size);
  bool             ret     = false;
  if (p_table != nullptr && GetIpAddrTable(p_table, &size, FALSE) == NO_ERROR)
  {
    for (DWORD i = 0; i < p_table->dwNumEntries && !ret; i++)
    {
      const MIB_IPADDRROW *p_row = &p_table->table[i];
      ret                        = (p_row->dwAddr | ~p_row->dwMask) == addr && p_row->dwMask != 0xFFFFFFFFu;
    }
  }
  free(p_table);
  return ret;
}

// The resolver needs the socket layer started; the start is counted by
// Winsock, so this pair does not disturb a socket open elsewhere.
int portLookupHost(const char *name, uint32_t *p_addr)
{
  WSADATA          data;
  struct addrinfo  hints;
  struct addrinfo *p_list = nullptr;

  if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
  {
    return portFail("WSAStartup");
  }
  memset(&hints, 0, sizeof(hints));
  hints.ai_family   = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  int ret           = getaddrinfo(name, nullptr, &hints, &p_list);
  if (ret != 0)
  {
    WSASetLastError(ret);
    portFail("getaddrinfo");
  }
  else if (p_list == nullptr || p_list->ai_addr == nullptr || p_list->ai_family != AF_INET)
  {
    snprintf(port_last_error, sizeof(port_last_error), "getaddrinfo() failed: no IPv4 address");
    ret = -1;
  }
  else
  {
    *p_addr = ((SOCKADDR_IN *)p_list->ai_addr)->sin_addr.S_un.S_addr;
  }
  if (p_list != nullptr)
  {
    freeaddrinfo(p_list);
  }
  WSACleanup();
  return ret == 0 ? 0 : -1;
}

}
