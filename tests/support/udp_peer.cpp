/*
 * Gives a test one bound IPv4 UDP socket to act as the other end of an exchange. udpPeerOpen binds
 * it and notes the port, and udpPeerRecv records the sender in last_from. udpPeerReply,
 * udpPeerFromPort and udpPeerFromAddr read that field, so they need a successful receive first.
 */
#include "udp_peer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

bool udpPeerOpen(udp_peer_t *p_peer, const char *ip, uint16_t port)
{
  struct sockaddr_in addr = {};
  socklen_t          len  = sizeof(addr);

  p_peer->fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (p_peer->fd < 0)
  {
    return false;
  }
  addr.sin_family = AF_INET;
  addr.sin_port   = htons(port);
  // getsockname overwrites addr with the bound address, so a request for port 0 ends with the port
  // the system picked.
  if (inet_pton(AF_INET, ip, &addr.sin_addr) != 1 ||
      bind(p_peer->fd, (struct sockaddr *)&addr, sizeof(addr)) != 0 ||
      getsockname(p_peer->fd, (struct sockaddr *)&addr, &len) != 0)
  {
    udpPeerClose(p_peer);
    return false;
  }
  p_peer->port = ntohs(addr.sin_port);
  return true;
}

void udpPeerClose(udp_peer_t *p_peer)
{
  if (p_peer->fd >= 0)
  {
    close(p_peer->fd);
  }
  p_peer->fd = -1;
}

int udpPeerRecv(udp_peer_t *p_peer, std::string *p_data, unsigned timeout_ms)
{
  struct pollfd pfd = {p_peer->fd, POLLIN, 0};
  // An IPv4 UDP payload is at most 65535 - 20 - 8 = 65507 bytes, so no datagram is cut short.
  char          buf[65536];
  socklen_t     len = sizeof(p_peer->last_from);

  if (poll(&pfd, 1, (int)timeout_ms) != 1)
  {
    return -1;
  }
  ssize_t n = recvfrom(p_peer->fd, buf, sizeof(buf), 0, (struct sockaddr *)&p_peer->last_from, &len);
  if (n < 0)
  {
    return -1;
  }
  if (p_data != nullptr)
  {
    p_data->assign(buf, (size_t)n);
  }
  // An empty datagram gives 0, so only -1 means a timeout or an error.
  return (int)n;
}

bool udpPeerSendTo(udp_peer_t *p_peer, const std::string &data, const char *ip, uint16_t port)
{
  struct sockaddr_in addr = {};

  addr.sin_family = AF_INET;
  addr.sin_port   = htons(port);
  inet_pton(AF_INET, ip, &addr.sin_addr);
  // True only when the whole datagram was accepted for sending, which says nothing about its
  // arrival.
  return sendto(p_peer->fd, data.data(), data.size(), 0, (struct sockaddr *)&addr, sizeof(addr)) ==
         (ssize_t)data.size();
}

bool udpPeerReply(udp_peer_t *p_peer, const std::string &data)
{
  return sendto(p_peer->fd, data.data(), data.size(), 0, (struct sockaddr *)&p_peer->last_from,
                sizeof(p_peer->last_from)) == (ssize_t)data.size();
}

uint16_t udpPeerFromPort(const udp_peer_t *p_peer)
{
  return ntohs(p_peer->last_from.sin_port);
}

std::string udpPeerFromAddr(const udp_peer_t *p_peer)
{
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &p_peer->last_from.sin_addr, text, sizeof(text));
  return text;
}
