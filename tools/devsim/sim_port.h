#ifndef TOOLS_DEVSIM_SIM_PORT_H_
#define TOOLS_DEVSIM_SIM_PORT_H_

#include "def.h"

#define SIM_PORT_NAME_MAX 128
#define SIM_UDP_DGRAM_MAX 512  // largest answer datagram the device sends

#define SIM_PORT_WAIT_FOREVER UINT32_MAX

// One transport of the simulator: a record of operations plus its state,
// filled by the transport's open function. The rest of the simulator never
// asks which transport it has: it reads the properties below instead.
typedef struct sim_port_s
{
  int  fd;
  int  watch_fd;  // pty: tells when its slave is opened; -1 otherwise
  bool is_pty;
  char name[SIM_PORT_NAME_MAX];  // what the first line of stdout announces

  // Properties the link relies on. is_packet: each receive holds one whole
  // request packet (a datagram), so a receive never continues the last
  // one's packet. send_unit: the most one send puts out as one piece (a
  // datagram), 0 for a byte stream that takes what it is given.
  bool     is_packet;
  uint32_t send_unit;

  // Bytes received, waiting at most wait_us (SIM_PORT_WAIT_FOREVER: until
  // bytes come); 0 when none, -1 at end of input. A stop request ends the
  // wait at once.
  int32_t (*recv)(struct sim_port_s *p_port, uint8_t *p_buf, uint32_t max, uint32_t wait_us);
  // Sends one piece (one datagram on UDP, to the last request's sender).
  bool (*send)(struct sim_port_s *p_port, const uint8_t *p_data, uint32_t length);
  void (*close)(struct sim_port_s *p_port);

  // UDP: sender of the last request (sockaddr_in kept opaque here).
  uint8_t  peer[16];
  // Somebody to send to: a serial line always has its far end; UDP has
  // one once a request came.
  bool     has_peer;
  // Serial: no peer has the line open at the moment.
  bool     hung_up;
  uint64_t last_send_us;
} sim_port_t;

// Waits until fd polls readable (or hung up), wait_us passes or a stop is
// requested; true when fd is ready.
bool simPortWait(int fd, uint32_t wait_us);

bool simPortOpenPty(sim_port_t *p_port);
bool simPortOpenTty(sim_port_t *p_port, const char *path, uint32_t baud);
bool simPortOpenUdp(sim_port_t *p_port, const char *addr_port);

// UDP: the board's firmware has a socket of its own on port fw_port of the
// port's address (0: a free one), and, with stranger_addr, a host at that
// address sends a copy of each answer of the firmware just ahead of it,
// from a port of its own. Both are named on stderr. Requests come in at
// either of the board's ports; what reaches the stranger is only counted.
bool     simPortUdpAddFirmware(sim_port_t *p_port, uint32_t fw_port, const char *stranger_addr);
// Whether answers go out from the firmware's socket (it runs) or the
// bootloader's.
void     simPortUdpUseFirmware(bool is_firm);
// Requests that came in at the firmware's port and at the stranger's.
uint32_t simPortUdpFirmwareRequests(void);
uint32_t simPortUdpStrangerRequests(void);
// Copies of the firmware's answers the stranger sent.
uint32_t simPortUdpStrangerAnswers(void);

#endif
