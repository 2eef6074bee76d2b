#ifndef TESTS_SUPPORT_UDP_PEER_H_
#define TESTS_SUPPORT_UDP_PEER_H_

#include <netinet/in.h>
#include <stdint.h>

#include <string>

// A plain UDP socket on a loopback address, standing in for the far end.
struct udp_peer_t
{
  int                fd        = -1;
  uint16_t           port      = 0;   // local port, host order
  struct sockaddr_in last_from = {};  // sender of the last datagram received
};

// Binds to ip (a 127.x.y.z address) and port (0 picks a free one).
bool udpPeerOpen(udp_peer_t *p_peer, const char *ip = "127.0.0.1", uint16_t port = 0);
void udpPeerClose(udp_peer_t *p_peer);

// Receives one datagram, waiting at most timeout_ms; returns its length or -1.
int  udpPeerRecv(udp_peer_t *p_peer, std::string *p_data, unsigned timeout_ms);
bool udpPeerSendTo(udp_peer_t *p_peer, const std::string &data, const char *ip, uint16_t port);
// Answers the sender of the last datagram received.
bool udpPeerReply(udp_peer_t *p_peer, const std::string &data);

uint16_t    udpPeerFromPort(const udp_peer_t *p_peer);
std::string udpPeerFromAddr(const udp_peer_t *p_peer);

#endif
