/*
 * Serves one bound UDP socket as a simulator port. simPortOpenUdp binds it and hangs the receive,
 * send and close handlers into the port structure, through which they are reached afterwards.
 * Receiving stores the sender's address in the port and sending reads it back, so nothing can be
 * sent until a first datagram has arrived.
 */
#include "sim_port.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

// peer is filled and read by memcpy of a whole sockaddr_in, so a smaller field would be overrun.
static_assert(sizeof(struct sockaddr_in) <= sizeof(((sim_port_t *)nullptr)->peer), "peer holds a sockaddr_in");

// Returns the datagram's size, 0 when the wait ends without one, or -1 on other socket errors. An
// empty datagram also gives 0, yet still sets the peer.
static int32_t simUdpRecv(sim_port_t *p_port, uint8_t *p_buf, uint32_t max, uint32_t wait_us)
{
  struct sockaddr_in from;
  socklen_t          from_len = sizeof(from);

  if (!simPortWait(p_port->fd, wait_us))
  {
    return 0;
  }
  // The socket itself is blocking: MSG_DONTWAIT keeps the read from hanging if the datagram that
  // ended the wait has been dropped meanwhile.
  ssize_t n = recvfrom(p_port->fd, p_buf, max, MSG_DONTWAIT, (struct sockaddr *)&from, &from_len);
  if (n < 0)
  {
    // ICMP errors of earlier answers surface here; they end nothing.
    return (errno == EAGAIN || errno == EINTR || errno == ECONNREFUSED) ? 0 : -1;
  }
  // Answers go back to whoever sent the last request.
  memcpy(p_port->peer, &from, sizeof(from));
  p_port->has_peer = true;
  return (int32_t)n;
}

static bool simUdpSend(sim_port_t *p_port, const uint8_t *p_data, uint32_t length)
{
  struct sockaddr_in to;

  if (!p_port->has_peer)
  {
    return false;
  }
  memcpy(&to, p_port->peer, sizeof(to));
  while (length > 0)
  {
    // Twice SIM_UDP_DGRAM_MAX plus 10 bytes goes out as two full datagrams and one of 10; length 0
    // sends nothing and succeeds.
    uint32_t len = length > SIM_UDP_DGRAM_MAX ? SIM_UDP_DGRAM_MAX : length;
    ssize_t  n   = sendto(p_port->fd, p_data, len, 0, (struct sockaddr *)&to, sizeof(to));
    if (n < 0 && errno == EINTR)
    {
      continue;
    }
    if (n != (ssize_t)len)
    {
      return false;
    }
    p_data += len;
    length -= len;
  }
  return true;
}

static void simUdpClose(sim_port_t *p_port)
{
  if (p_port->fd >= 0)
  {
    close(p_port->fd);
    p_port->fd = -1;
  }
}

bool simPortOpenUdp(sim_port_t *p_port, const char *addr_port)
{
  char               addr[64];
  const char        *colon = strrchr(addr_port, ':');
  struct sockaddr_in sa;
  socklen_t          sa_len = sizeof(sa);
  char              *end    = nullptr;

  memset(&sa, 0, sizeof(sa));
  sa.sin_family = AF_INET;
  // The address must leave room for its terminator, so at most 63 characters may stand before the
  // last colon.
  if (colon == nullptr || (size_t)(colon - addr_port) >= sizeof(addr))
  {
    fprintf(stderr, "devsim: --udp wants ADDR:PORT, got '%s'\n", addr_port);
    return false;
  }
  memcpy(addr, addr_port, (size_t)(colon - addr_port));
  addr[colon - addr_port] = 0;
  unsigned long port      = strtoul(colon + 1, &end, 10);
  // inet_pton takes dotted numbers only, so a host name is refused here.
  if (*end != 0 || port > 65535 || inet_pton(AF_INET, addr, &sa.sin_addr) != 1)
  {
    fprintf(stderr, "devsim: --udp wants ADDR:PORT, got '%s'\n", addr_port);
    return false;
  }
  sa.sin_port = htons((uint16_t)port);

  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
  {
    fprintf(stderr, "devsim: socket() failed: %s\n", strerror(errno));
    return false;
  }
  if (bind(fd, (struct sockaddr *)&sa, sizeof(sa)) != 0)
  {
    fprintf(stderr, "devsim: bind(%s) failed: %s\n", addr_port, strerror(errno));
    close(fd);
    return false;
  }
  // Port 0 took a free port: read back which one, for the first line.
  getsockname(fd, (struct sockaddr *)&sa, &sa_len);
  snprintf(p_port->name, sizeof(p_port->name), "%s:%u", addr, (unsigned)ntohs(sa.sin_port));

  p_port->fd        = fd;
  p_port->watch_fd  = -1;
  p_port->is_packet = true;
  p_port->send_unit = SIM_UDP_DGRAM_MAX;
  p_port->is_pty    = false;
  p_port->has_peer  = false;
  p_port->hung_up   = false;
  p_port->recv      = simUdpRecv;
  p_port->send      = simUdpSend;
  p_port->close     = simUdpClose;
  return true;
}
