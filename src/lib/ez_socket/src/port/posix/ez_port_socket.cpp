/*
 * Implements the socket layer on Linux calls for IPv4: a handle is the plain descriptor, and
 * portToSys and portFromSys convert the address record at the boundary. A failing call goes
 * through portFail, which turns errno into a text kept per thread for portLastError; the resolver
 * writes its own text there as well. A socket is opened, given its options, bound or connected,
 * used and closed. To end a receive or wait blocked in another thread, portSocketShutdown comes
 * first and portSocketClose only once that thread has left, because the kernel may hand a closed
 * descriptor number to a new socket.
 */
#include "../../ez_port.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <limits.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace ez {

static_assert(sizeof(ez_sockaddr_in_t) == sizeof(struct sockaddr_in), "one layout for both records");

// One text per thread, so a failure elsewhere cannot overwrite it before it is read. Success does
// not clear it: it is meaningful only right after a call that failed.
static thread_local char port_last_error[96];

// Must run directly after the failing call, as any library call in between may change errno. The
// constant -1 lets callers fail with a single return.
static int portFail(const char *call)
{
  snprintf(port_last_error, sizeof(port_last_error), "%s() failed: %s", call, strerror(errno));
  return -1;
}

// Port and address are copied unswapped, so the caller's record already holds network byte order.
// Its family field is ignored.
static void portToSys(const ez_sockaddr_in_t *p_addr, struct sockaddr_in *p_sys)
{
  memset(p_sys, 0, sizeof(*p_sys));
  p_sys->sin_family      = AF_INET;
  p_sys->sin_port        = p_addr->sin_port;
  p_sys->sin_addr.s_addr = p_addr->sin_addr;
}

static void portFromSys(const struct sockaddr_in *p_sys, ez_sockaddr_in_t *p_addr)
{
  memset(p_addr, 0, sizeof(*p_addr));
  p_addr->sin_family = (uint16_t)p_sys->sin_family;
  p_addr->sin_port   = p_sys->sin_port;
  p_addr->sin_addr   = p_sys->sin_addr.s_addr;
}

const char *portLastError(void)
{
  return port_last_error;
}

// POSIX needs no start-up of the socket layer.
int portSocketStartup(void)
{
  return 0;
}

int portSocketCleanup(void)
{
  return 0;
}

// Descriptor 0 is a valid socket here, unlike a Winsock handle.
bool portSocketIsOpen(ez_handle_t h)
{
  return h >= 0;
}

// Any protocol other than EZ_SOCKET_UDP opens a TCP socket. SOCK_CLOEXEC applies at creation,
// leaving no gap in which another thread's fork and exec could inherit the descriptor.
ez_handle_t portSocketOpen(ez_protocol_t protocol)
{
  int fd;

  if (protocol == EZ_SOCKET_UDP)
  {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  }
  else
  {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  }
  if (fd < 0)
  {
    portFail("socket");
    return EZ_INVALID_SOCKET;
  }
  return (ez_handle_t)fd;
}

int portSocketSetOpt(ez_handle_t h, ez_port_opt_t opt, int value)
{
  int ret;

  switch (opt)
  {
    case EZ_PORT_OPT_REUSEADDR:
      ret = setsockopt((int)h, SOL_SOCKET, SO_REUSEADDR, &value, sizeof(value));
      break;
    case EZ_PORT_OPT_NODELAY:
      ret = setsockopt((int)h, IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value));
      break;
    case EZ_PORT_OPT_BROADCAST:
      ret = setsockopt((int)h, SOL_SOCKET, SO_BROADCAST, &value, sizeof(value));
      break;
    case EZ_PORT_OPT_RCVTIMEO_MS:
    {
      struct timeval tv;

      // 1500 ms becomes 1 s and 500000 us; the split keeps tv_usec below one million, as the
      // kernel demands. A value of 0 means no time-out at all, and a negative one is read as a
      // very large count.
      tv.tv_sec  = (unsigned)value / 1000U;
      tv.tv_usec = (suseconds_t)((unsigned)value % 1000U) * 1000;
      ret        = setsockopt((int)h, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      break;
    }
    default:
      errno = EINVAL;
      ret   = -1;
      break;
  }
  return ret == 0 ? 0 : portFail("setsockopt");
}

int portSocketBind(ez_handle_t h, const ez_sockaddr_in_t *p_addr)
{
  struct sockaddr_in sys;

  portToSys(p_addr, &sys);
  if (bind((int)h, (struct sockaddr *)&sys, sizeof(sys)) != 0)
  {
    return portFail("bind");
  }
  return 0;
}

int portSocketListen(ez_handle_t h, int backlog)
{
  return listen((int)h, backlog) == 0 ? 0 : portFail("listen");
}

ez_handle_t portSocketAccept(ez_handle_t h, ez_sockaddr_in_t *p_addr)
{
  struct sockaddr_in sys;
  socklen_t          sys_len = sizeof(sys);
  int                fd;

  memset(&sys, 0, sizeof(sys));
  do
  {
    // The close-on-exec flag is not inherited from the listening socket, so it is asked for again
    // here.
    fd = accept4((int)h, (struct sockaddr *)&sys, &sys_len, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
  {
    portFail("accept");
    return EZ_INVALID_SOCKET;
  }
  portFromSys(&sys, p_addr);
  return (ez_handle_t)fd;
}

int portSocketConnect(ez_handle_t h, const ez_sockaddr_in_t *p_addr)
{
  struct sockaddr_in sys;

  portToSys(p_addr, &sys);
  // Not repeated on EINTR, unlike the transfers below: the attempt goes on in the kernel, and a
  // second connect would report EALREADY.
  if (connect((int)h, (struct sockaddr *)&sys, sizeof(sys)) != 0)
  {
    return portFail("connect");
  }
  return 0;
}

// MSG_NOSIGNAL: a TCP peer that went away must give an error, not SIGPIPE.
int portSocketSend(ez_handle_t h, const uint8_t *p_data, uint32_t length)
{
  ssize_t ret;

  do
  {
    ret = send((int)h, p_data, length, MSG_NOSIGNAL);
  } while (ret < 0 && errno == EINTR);
  // On a TCP socket the count can be less than length; sending the rest is up to the caller.
  return ret < 0 ? portFail("send") : (int)ret;
}

int portSocketSendTo(ez_handle_t h, const uint8_t *p_data, uint32_t length, const ez_sockaddr_in_t *p_addr)
{
  struct sockaddr_in sys;
  ssize_t            ret;

  portToSys(p_addr, &sys);
  do
  {
    ret = sendto((int)h, p_data, length, MSG_NOSIGNAL, (struct sockaddr *)&sys, sizeof(sys));
  } while (ret < 0 && errno == EINTR);
  return ret < 0 ? portFail("sendto") : (int)ret;
}

int portSocketRecv(ez_handle_t h, uint8_t *p_data, uint32_t length)
{
  ssize_t ret;

  do
  {
    ret = recv((int)h, p_data, length, 0);
  } while (ret < 0 && errno == EINTR);
  // 0 is passed on as a success: on TCP it means that the peer has ended its side.
  return ret < 0 ? portFail("recv") : (int)ret;
}

// Uses recvmsg because msg_flags is where a cut datagram shows. p_from is written only on success.
int portSocketRecvFrom(ez_handle_t h, uint8_t *p_data, uint32_t length, ez_sockaddr_in_t *p_from)
{
  struct sockaddr_in sys;
  struct iovec       iov;
  struct msghdr      msg;
  ssize_t            ret;

  memset(&sys, 0, sizeof(sys));
  memset(&msg, 0, sizeof(msg));
  iov.iov_base    = p_data;
  iov.iov_len     = length;
  msg.msg_name    = &sys;
  // Room for the sender on entry, its real length on return; the sender check below relies on both
  // this and the zeroed record.
  msg.msg_namelen = sizeof(sys);
  msg.msg_iov     = &iov;
  msg.msg_iovlen  = 1;
  do
  {
    ret = recvmsg((int)h, &msg, 0);
  } while (ret < 0 && errno == EINTR);
  if (ret < 0)
  {
    return portFail("recvmsg");
  }
  // Linux hands back the fitting part of a long datagram; drop it whole instead.
  if ((msg.msg_flags & MSG_TRUNC) != 0)
  {
    // The receive itself succeeded and set no errno, so the reason is supplied for portFail. The
    // datagram is already off the queue, and the next call gets the next one.
    errno = EMSGSIZE;
    return portFail("recvmsg");
  }
  // A shut-down socket returns 0 without a sender: that is the wake-up, not an empty datagram.
  if (msg.msg_namelen < sizeof(struct sockaddr_in) || sys.sin_family != AF_INET)
  {
    errno = ESHUTDOWN;
    return portFail("recvmsg");
  }
  portFromSys(&sys, p_from);
  return (int)ret;
}

// A plain close does not wake a thread blocked in recv on Linux; shutdown
// does, even on an unconnected UDP socket (which reports ENOTCONN but still
// marks the socket shut and wakes its waiters).
int portSocketShutdown(ez_handle_t h, intptr_t h_wake)
{
  (void)h_wake;
  if (shutdown((int)h, SHUT_RDWR) != 0 && errno != ENOTCONN)
  {
    return portFail("shutdown");
  }
  return 0;
}

// The shutdown itself wakes a poll on the socket: no wake-up object.
intptr_t portSocketWakeOpen(void)
{
  return EZ_NO_HANDLE;
}

void portSocketWakeClose(intptr_t h_wake)
{
  (void)h_wake;
}

// Returns 1 when the socket has something to report, 0 on a time-out or when only h_extra fired,
// and -1 on failure. The caller has to look at h_extra itself to tell the two zeros apart.
int portSocketWait(ez_handle_t h, intptr_t h_wake, intptr_t h_extra, uint32_t timeout_ms)
{
  struct pollfd fds[2] = {{(int)h, POLLIN, 0}, {(int)h_extra, POLLIN, 0}};
  nfds_t        count  = h_extra != EZ_NO_HANDLE ? 2 : 1;
  uint64_t      end    = portNanos() + (uint64_t)timeout_ms * 1000000ULL;
  int           ret;

  (void)h_wake;
  while (true)
  {
    int wait_ms = -1;
    if (timeout_ms != EZ_WAIT_FOREVER)
    {
      // Taken anew each round, so that signals cannot stretch the wait. With 2500000 ns left the
      // poll gets 3 ms; past the end it gets 0 and just looks once.
      uint64_t now = portNanos();
      // Rounded up: a poll that ends early would have to be made again.
      uint64_t left = now < end ? (end - now + 999999ULL) / 1000000ULL : 0;
      // The cap keeps a large count from turning negative, which poll would take as no limit.
      wait_ms       = left < INT_MAX ? (int)left : INT_MAX;
    }
    ret = poll(fds, count, wait_ms);
    if (ret >= 0 || errno != EINTR)
    {
      break;
    }
  }
  if (ret < 0)
  {
    return portFail("poll");
  }
  // Any event counts, since poll also reports hang-up and error unasked. The receive that follows
  // then finds out which it was.
  return fds[0].revents != 0 ? 1 : 0;
}

int portSocketClose(ez_handle_t h)
{
  // The descriptor is released even when close reports EINTR: never retry.
  return close((int)h) == 0 ? 0 : portFail("close");
}

uint32_t portInetAddr(const char *ip_addr)
{
  return (uint32_t)inet_addr(ip_addr);
}

// Takes network byte order. A buffer too small for the text gets an empty string, and one of
// length 0 is left untouched; 16 bytes hold the longest address.
void portInetNtoa(uint32_t addr, char *p_buf, size_t buf_len)
{
  struct in_addr in;

  in.s_addr = addr;
  if (inet_ntop(AF_INET, &in, p_buf, (socklen_t)buf_len) == nullptr && buf_len > 0)
  {
    p_buf[0] = 0;
  }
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

bool portIsBroadcastAddr(uint32_t addr)
{
  struct ifaddrs *p_list = nullptr;
  bool            ret    = false;

  if (addr == htonl(INADDR_BROADCAST))
  {
    return true;
  }
  if (getifaddrs(&p_list) != 0)
  {
    portFail("getifaddrs");
    return false;
  }
  for (struct ifaddrs *p = p_list; p != nullptr && !ret; p = p->ifa_next)
  {
    if ((p->ifa_flags & IFF_BROADCAST) == 0 || p->ifa_broadaddr == nullptr ||
        p->ifa_broadaddr->sa_family != AF_INET)
    {
      continue;
    }
    ret = ((struct sockaddr_in *)p->ifa_broadaddr)->sin_addr.s_addr == addr;
  }
  freeifaddrs(p_list);
  return ret;
}

int portLookupHost(const char *name, uint32_t *p_addr)
{
  struct addrinfo  hints;
  struct addrinfo *p_list = nullptr;

  memset(&hints, 0, sizeof(hints));
  hints.ai_family   = AF_INET;
  // Naming one socket type keeps the resolver from listing the same address once per type; only
  // the first entry is used.
  hints.ai_socktype = SOCK_DGRAM;
  int ret           = getaddrinfo(name, nullptr, &hints, &p_list);
  if (ret != 0)
  {
    // Only EAI_SYSTEM leaves its reason in errno; the other codes have texts of their own.
    if (ret == EAI_SYSTEM)
    {
      return portFail("getaddrinfo");
    }
    snprintf(port_last_error, sizeof(port_last_error), "getaddrinfo() failed: %s", gai_strerror(ret));
    return -1;
  }
  if (p_list == nullptr || p_list->ai_addr == nullptr || p_list->ai_family != AF_INET)
  {
    freeaddrinfo(p_list);
    snprintf(port_last_error, sizeof(port_last_error), "getaddrinfo() failed: no IPv4 address");
    return -1;
  }
  *p_addr = ((struct sockaddr_in *)p_list->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(p_list);
  return 0;
}

}
