/*
 * Carries the board's traffic over UDP, through up to three sockets: the board's own, one for its
 * firmware and one for a stranger that sends copies of answers. simPortOpenUdp binds the first and
 * fills in the port's function pointers; simPortUdpAddFirmware must come after it, because it
 * reads the address of that socket. A receive takes a datagram from whichever socket is ready and
 * keeps the sender in peer, and the next send goes there. The two extra sockets, the choice
 * between them and the counters sit in the static sim_udp, so the process has one set of them.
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

#include "sim_os.h"

// peer is filled and read with memcpy, which would run past a smaller field without a word.
static_assert(sizeof(struct sockaddr_in) <= sizeof(((sim_port_t *)nullptr)->peer), "peer holds a sockaddr_in");

// The board's firmware socket and the stranger (simPortUdpAddFirmware): -1
// when not asked for.
typedef struct
{
  int      fw_fd;
  int      stranger_fd;
  bool     use_fw;
  uint32_t fw_requests;
  uint32_t stranger_requests;
  uint32_t stranger_sent;  // copies of answers it sent
} sim_udp_t;

static sim_udp_t sim_udp = {-1, -1, false, 0, 0, 0};

// Waits for a datagram on any of the board's sockets (or the stranger's):
// the ready one, -1 when none is before wait_us passes or a stop request.
static int simUdpWaitAny(const sim_port_t *p_port, uint32_t wait_us)
{
  struct pollfd   pfd[4] = {{p_port->fd, POLLIN, 0},
                            {sim_udp.fw_fd, POLLIN, 0},
                            {sim_udp.stranger_fd, POLLIN, 0},
                            {(int)simOsStopHandle(), POLLIN, 0}};
  // ppoll wants seconds and nanoseconds: 1500000 us becomes 1 s and 500000000 ns.
  struct timespec ts     = {(time_t)(wait_us / 1000000U), (long)(wait_us % 1000000U) * 1000L};

  // poll skips entries with a negative fd, so sockets that were not asked for need no case of
  // their own. A timeout (0) and an interrupted wait (-1) both end as "nothing ready".
  if (ppoll(pfd, 4, wait_us == SIM_PORT_WAIT_FOREVER ? nullptr : &ts, nullptr) <= 0)
  {
    return -1;
  }
  // Entry 3, the stop pipe, is left out: it only ends the wait, and the result is then -1. With
  // several sockets ready, the board's own goes first.
  for (int i = 0; i < 3; i++)
  {
    // Any event counts, not just POLLIN: a pending socket error shows as POLLERR and has to reach
    // recvfrom, which clears it, or the next wait would return at once again.
    if (pfd[i].revents != 0)
    {
      return pfd[i].fd;
    }
  }
  return -1;
}

// 0 means nothing to handle this time, and -1 a socket error the caller has to deal with. A
// datagram longer than max is cut to max and its tail is lost.
static int32_t simUdpRecv(sim_port_t *p_port, uint8_t *p_buf, uint32_t max, uint32_t wait_us)
{
  struct sockaddr_in from;
  socklen_t          from_len = sizeof(from);
  int                fd       = simUdpWaitAny(p_port, wait_us);

  if (fd < 0)
  {
    return 0;
  }
  // The sockets are blocking ones, and a datagram can still be dropped after poll announced it.
  // Without MSG_DONTWAIT such a read could outlast wait_us and a stop request.
  ssize_t n = recvfrom(fd, p_buf, max, MSG_DONTWAIT, (struct sockaddr *)&from, &from_len);
  if (n < 0)
  {
    // ICMP errors of earlier answers surface here; they end nothing.
    return (errno == EAGAIN || errno == EINTR || errno == ECONNREFUSED) ? 0 : -1;
  }
  if (fd == sim_udp.stranger_fd)
  {
    // A request sent to the stranger: the board never sees it.
    sim_udp.stranger_requests++;
    fprintf(stderr, "devsim: a request reached the stranger\n");
    return 0;
  }
  // fd is not negative here, so a firmware socket left at -1 never matches.
  sim_udp.fw_requests += fd == sim_udp.fw_fd ? 1 : 0;
  // Answers go back to whoever sent the last request.
  memcpy(p_port->peer, &from, sizeof(from));
  p_port->has_peer = true;
  return (int32_t)n;
}

static bool simUdpSendFrom(int fd, const sockaddr_in *p_to, const uint8_t *p_data, uint32_t length)
{
  ssize_t n;

  do
  {
    n = sendto(fd, p_data, length, 0, (const struct sockaddr *)p_to, sizeof(*p_to));
  } while (n < 0 && errno == EINTR);
  return n == (ssize_t)length;
}

static bool simUdpSend(sim_port_t *p_port, const uint8_t *p_data, uint32_t length)
{
  struct sockaddr_in to;
  // Both the switch and the socket are needed; otherwise answers leave from the board's own
  // socket, even for a request that came in on the firmware's.
  bool               is_fw = sim_udp.use_fw && sim_udp.fw_fd >= 0;

  if (!p_port->has_peer)
  {
    return false;
  }
  memcpy(&to, p_port->peer, sizeof(to));
  while (length > 0)
  {
    // Longer data goes out in pieces: SIM_UDP_DGRAM_MAX + 1 bytes make a full datagram and one of
    // a single byte. If a piece fails, those before it are already sent.
    uint32_t len = length > SIM_UDP_DGRAM_MAX ? SIM_UDP_DGRAM_MAX : length;
    // The stranger's copy comes first: a host that follows it is led away.
    if (is_fw && sim_udp.stranger_fd >= 0 && simUdpSendFrom(sim_udp.stranger_fd, &to, p_data, len))
    {
      // Counts datagrams, so an answer sent in two pieces adds 2. A copy that fails is not counted
      // and does not hold back the real answer.
      sim_udp.stranger_sent++;
    }
    if (!simUdpSendFrom(is_fw ? sim_udp.fw_fd : p_port->fd, &to, p_data, len))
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
  // Pointers, so that each -1 is written back and a second close does nothing.
  int *fds[] = {&p_port->fd, &sim_udp.fw_fd, &sim_udp.stranger_fd};

  for (int *p_fd : fds)
  {
    if (*p_fd >= 0)
    {
      close(*p_fd);
      *p_fd = -1;
    }
  }
}

// A datagram socket bound to *p_sa (port 0: a free one, read back into it).
static int simUdpBind(struct sockaddr_in *p_sa, const char *what)
{
  socklen_t len = sizeof(*p_sa);
  char      text[INET_ADDRSTRLEN];
  int       fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);

  if (fd < 0)
  {
    fprintf(stderr, "devsim: socket() failed: %s\n", strerror(errno));
    return -1;
  }
  if (bind(fd, (struct sockaddr *)p_sa, sizeof(*p_sa)) != 0)
  {
    inet_ntop(AF_INET, &p_sa->sin_addr, text, sizeof(text));
    fprintf(stderr, "devsim: bind(%s:%u) for %s failed: %s\n", text, (unsigned)ntohs(p_sa->sin_port), what,
            strerror(errno));
    close(fd);
    return -1;
  }
  // Replaces a requested port 0 with the one the system chose; the callers print sin_port from
  // here.
  getsockname(fd, (struct sockaddr *)p_sa, &len);
  return fd;
}

bool simPortOpenUdp(sim_port_t *p_port, const char *addr_port)
{
  char               addr[64];
  const char        *colon = strrchr(addr_port, ':');
  struct sockaddr_in sa;
  char              *end = nullptr;

  memset(&sa, 0, sizeof(sa));
  sa.sin_family = AF_INET;
  if (colon == nullptr || (size_t)(colon - addr_port) >= sizeof(addr))
  {
    fprintf(stderr, "devsim: --udp wants ADDR:PORT, got '%s'\n", addr_port);
    return false;
  }
  memcpy(addr, addr_port, (size_t)(colon - addr_port));
  addr[colon - addr_port] = 0;
  unsigned long port      = strtoul(colon + 1, &end, 10);
  if (*end != 0 || port > 65535 || inet_pton(AF_INET, addr, &sa.sin_addr) != 1)
  {
    fprintf(stderr, "devsim: --udp wants ADDR:PORT, got '%s'\n", addr_port);
    return false;
  }
  sa.sin_port = htons((uint16_t)port);

  // Port 0 takes a free port: read back which one, for the first line.
  int fd = simUdpBind(&sa, "the board");
  if (fd < 0)
  {
    return false;
  }
  snprintf(p_port->name, sizeof(p_port->name), "%s:%u", addr, (unsigned)ntohs(sa.sin_port));

  p_port->fd        = fd;
  p_port->watch_fd  = -1;
  p_port->is_packet = true;
  p_port->send_unit = SIM_UDP_DGRAM_MAX;
  p_port->is_pty    = false;
  // Sends fail until a first datagram has told where answers go.
  p_port->has_peer  = false;
  p_port->hung_up   = false;
  p_port->recv      = simUdpRecv;
  p_port->send      = simUdpSend;
  p_port->close     = simUdpClose;
  return true;
}

bool simPortUdpAddFirmware(sim_port_t *p_port, uint32_t fw_port, const char *stranger_addr)
{
  struct sockaddr_in sa;
  socklen_t          len = sizeof(sa);
  char               text[INET_ADDRSTRLEN];

  // Takes over the address the board is bound to, so the firmware differs from it only by port.
  if (fw_port > 65535 || getsockname(p_port->fd, (struct sockaddr *)&sa, &len) != 0)
  {
    fprintf(stderr, "devsim: bad --boot-port %u\n", (unsigned)fw_port);
    return false;
  }
  sa.sin_port   = htons((uint16_t)fw_port);
  sim_udp.fw_fd = simUdpBind(&sa, "the firmware");
  if (sim_udp.fw_fd < 0)
  {
    return false;
  }
  inet_ntop(AF_INET, &sa.sin_addr, text, sizeof(text));
  fprintf(stderr, "devsim: firmware at %s:%u\n", text, (unsigned)ntohs(sa.sin_port));
  if (stranger_addr == nullptr)
  {
    return true;
  }
  // Clearing the port as well gives the stranger a free one. The firmware socket stays open if a
  // later step fails, until the port is closed.
  memset(&sa, 0, sizeof(sa));
  sa.sin_family = AF_INET;
  if (inet_pton(AF_INET, stranger_addr, &sa.sin_addr) != 1)
  {
    fprintf(stderr, "devsim: --boot-stranger wants an address, got '%s'\n", stranger_addr);
    return false;
  }
  sim_udp.stranger_fd = simUdpBind(&sa, "the stranger");
  if (sim_udp.stranger_fd < 0)
  {
    return false;
  }
  fprintf(stderr, "devsim: stranger at %s:%u\n", stranger_addr, (unsigned)ntohs(sa.sin_port));
  return true;
}

void simPortUdpUseFirmware(bool is_firm)
{
  // Changes only where answers leave from; requests are taken on both sockets either way.
  sim_udp.use_fw = is_firm;
}

uint32_t simPortUdpFirmwareRequests(void)
{
  return sim_udp.fw_requests;
}

uint32_t simPortUdpStrangerRequests(void)
{
  return sim_udp.stranger_requests;
}

uint32_t simPortUdpStrangerAnswers(void)
{
  return sim_udp.stranger_sent;
}
