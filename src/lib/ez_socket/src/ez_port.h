#ifndef SRC_LIB_EZ_SOCKET_SRC_EZ_PORT_H_
#define SRC_LIB_EZ_SOCKET_SRC_EZ_PORT_H_

#include <stddef.h>
#include <stdint.h>

#include "ez_socket.h"

// Platform layer of the socket library (src/port/<platform>). Calls that can
// fail return a negative value (or EZ_INVALID_SOCKET) and leave the failing
// call and the system error for portLastError().
namespace ez {

typedef enum
{
  EZ_PORT_OPT_REUSEADDR,
  EZ_PORT_OPT_NODELAY,
  EZ_PORT_OPT_BROADCAST,
  EZ_PORT_OPT_RCVTIMEO_MS,
} ez_port_opt_t;

// Time.
uint64_t portNanos(void);
void     portSleepMs(uint32_t time_ms);

// Socket layer start and stop; 0 on success.
int portSocketStartup(void);
int portSocketCleanup(void);

bool        portSocketIsOpen(ez_handle_t h);
ez_handle_t portSocketOpen(ez_protocol_t protocol);
int         portSocketSetOpt(ez_handle_t h, ez_port_opt_t opt, int value);
int         portSocketBind(ez_handle_t h, const ez_sockaddr_in_t *p_addr);
int         portSocketListen(ez_handle_t h, int backlog);
ez_handle_t portSocketAccept(ez_handle_t h, ez_sockaddr_in_t *p_addr);
int         portSocketConnect(ez_handle_t h, const ez_sockaddr_in_t *p_addr);
int         portSocketSend(ez_handle_t h, const uint8_t *p_data, uint32_t length);
int         portSocketSendTo(ez_handle_t h, const uint8_t *p_data, uint32_t length, const ez_sockaddr_in_t *p_addr);
int         portSocketRecv(ez_handle_t h, uint8_t *p_data, uint32_t length);
// A datagram longer than length is dropped whole and reported as a failure;
// so is the wake-up of portSocketShutdown.
int         portSocketRecvFrom(ez_handle_t h, uint8_t *p_data, uint32_t length, ez_sockaddr_in_t *p_from);
// Makes calls blocked on h in other threads return, portSocketWait with
// h_wake among them; h stays allocated.
int         portSocketShutdown(ez_handle_t h, intptr_t h_wake);
// The wake-up object of a socket's waits (EZ_NO_HANDLE where none is
// needed or it could not be made), and its release once no wait can use it.
intptr_t    portSocketWakeOpen(void);
void        portSocketWakeClose(intptr_t h_wake);
// Sleeps until h has something to receive (or has failed or was shut
// down), h_extra (EZ_NO_HANDLE: none) is ready, or timeout_ms passes
// (EZ_WAIT_FOREVER: never). 1 when a receive on h will not block, 0
// otherwise, -1 when the wait itself failed.
int         portSocketWait(ez_handle_t h, intptr_t h_wake, intptr_t h_extra, uint32_t timeout_ms);
int         portSocketClose(ez_handle_t h);

// Address helpers: dotted-quad text to a network-order address (all ones
// when the text does not parse) and back.
uint32_t portInetAddr(const char *ip_addr);
void     portInetNtoa(uint32_t addr, char *p_buf, size_t buf_len);
uint16_t portHtons(uint16_t value);
uint16_t portNtohs(uint16_t value);
uint32_t portHtonl(uint32_t value);
uint16_t portAddrFamilyInet(void);
// True for the limited broadcast address and the broadcast address of any local interface.
bool     portIsBroadcastAddr(uint32_t addr);
// Resolves a host name to its first IPv4 address (network order); 0 on success.
int      portLookupHost(const char *name, uint32_t *p_addr);

const char *portLastError(void);

}

#endif
