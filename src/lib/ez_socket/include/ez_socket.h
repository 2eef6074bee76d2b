#ifndef SRC_LIB_EZ_SOCKET_INCLUDE_EZ_SOCKET_H_
#define SRC_LIB_EZ_SOCKET_INCLUDE_EZ_SOCKET_H_

#include <stdint.h>

#include <atomic>
#include <mutex>

#include "ez_error.h"
#include "ez_log.h"

namespace ez {

typedef enum : uint32_t
{
  EZ_SOCKET_SERVER = 0,
  EZ_SOCKET_CLIENT = 1,
} ez_role_t;

typedef enum : uint32_t
{
  EZ_SOCKET_TCP = 0,
  EZ_SOCKET_UDP = 1,
} ez_protocol_t;

// Platform socket handle; EZ_INVALID_SOCKET when there is none. Whether a
// value counts as open is the platform layer's call.
typedef intptr_t ez_handle_t;
#define EZ_INVALID_SOCKET ((ez::ez_handle_t)-1)

// A handle a wait watches beside its socket, which once ready stays ready:
// POSIX a descriptor that polls readable, Windows an event HANDLE.
// EZ_NO_HANDLE: none.
#define EZ_NO_HANDLE ((intptr_t)-1)
// A wait without an end of its own.
#define EZ_WAIT_FOREVER UINT32_MAX

// IPv4 socket address in the common 16-byte layout, port and address in
// network byte order. The platform layer converts it to its own record.
typedef struct
{
  uint16_t sin_family;
  uint16_t sin_port;
  uint32_t sin_addr;
  uint8_t  sin_zero[8];
} ez_sockaddr_in_t;

typedef struct
{
  char             ip_addr[32];
  uint32_t         port;
  ez_sockaddr_in_t socket_addr;
} ez_ip_addr_t;

// Which senders an unconnected UDP receive accepts.
typedef enum : uint32_t
{
  EZ_PEER_ANY    = 0,  // every sender becomes the remote address
  EZ_PEER_WAIT   = 1,  // the first sender that matches peer_addr's host (any host when peer_any_host) is locked
  EZ_PEER_LOCKED = 2,  // only peer_addr (address and port) is accepted
} ez_peer_mode_t;

// Called on the thread that receives, for each datagram the peer lock drops,
// with its sender, its bytes (as far as the receive's buffer held them) and
// their count.
typedef void (*ez_drop_hook_t)(const ez_ip_addr_t *p_from, const uint8_t *p_data, int length);

// Flags and handles are atomic because one thread may block in a receive
// while another sends or closes; remote_ip and the peer fields are read and
// written whole under remote_lock.
typedef struct
{
  std::atomic<bool>     is_init;
  std::atomic<bool>     is_created;
  std::atomic<bool>     is_connected;
  std::atomic<ez_err_t> err_code;

  std::atomic<ez_handle_t> h_socket;
  ez_sockaddr_in_t         socket_addr;
  // What the platform needs so that a close wakes a wait on h_socket
  // (Windows: an event); EZ_NO_HANDLE where the close itself does.
  std::atomic<intptr_t>    h_wake;

  std::atomic<ez_handle_t> h_client;
  ez_sockaddr_in_t         client_addr;

  bool              is_local_ip;
  std::atomic<bool> is_remote_ip;
  std::atomic<bool> is_broadcast;

  ez_ip_addr_t local_ip;
  ez_ip_addr_t remote_ip;

  ez_role_t     role;
  ez_protocol_t protocol;
  uint32_t      packet_id;

  std::mutex                  remote_lock;
  ez_peer_mode_t              peer_mode;
  bool                        peer_any_host;
  ez_sockaddr_in_t            peer_addr;
  std::atomic<ez_drop_hook_t> drop_hook;

  // Calls in progress on each handle, so a close never frees a descriptor
  // another thread is about to use.
  std::atomic<uint32_t> io_socket;
  std::atomic<uint32_t> io_client;
} ez_socket_t;

ez_err_t socketInit(ez_socket_t *p_socket, ez_role_t socket_role, ez_protocol_t protocol);
ez_err_t socketDeInit(ez_socket_t *p_socket);
ez_err_t socketCreate(ez_socket_t *p_socket);
ez_err_t socketSetReceiveTimeout(ez_socket_t *p_socket, uint32_t milliseconds);
ez_err_t socketSetBroadCast(ez_socket_t *p_socket, bool broad_cast);
ez_err_t socketBind(ez_socket_t *p_socket, const char *ip_addr, uint32_t port);
ez_err_t socketListen(ez_socket_t *p_socket, int baklog);
ez_err_t socketAccept(ez_socket_t *p_socket);
ez_err_t socketConnect(ez_socket_t *p_socket, const char *ip_addr, uint32_t port);
bool     socketIsConnected(ez_socket_t *p_socket);
int      socketWrite(ez_socket_t *p_socket, const uint8_t *p_data, uint32_t length);
int      socketRead(ez_socket_t *p_socket, uint8_t *p_data, uint32_t length);
// socketRead that sleeps at most timeout_ms (EZ_WAIT_FOREVER: no end) for
// something to receive, and not at all once h_extra (EZ_NO_HANDLE: none) is
// ready. A datagram the peer lock drops does not end the wait. Returns the
// bytes taken; 0 when the time passed, h_extra is ready or nothing was
// taken; below 0 when the socket failed or was closed meanwhile.
int      socketReadWait(ez_socket_t *p_socket, uint8_t *p_data, uint32_t length, uint32_t timeout_ms,
                        intptr_t h_extra);
int      socketReadForLength(ez_socket_t *p_socket, uint8_t *p_data, uint32_t length);
ez_err_t socketClose(ez_socket_t *p_socket);
ez_err_t socketDestroy(ez_socket_t *p_socket);
bool     socketIsRemtoeIP(ez_socket_t *p_socket);
ez_err_t socketGetRemoteIP(ez_socket_t *p_socket, ez_ip_addr_t *p_ip_addr);
ez_err_t socketSetRemoteIP(ez_socket_t *p_socket, const char *ip_addr, uint32_t port);

// Peer lock for an unconnected UDP socket. When on, a receive accepts only
// the peer: before the first answer, senders on the host of the remote
// address set by socketSetRemoteIP (any sender when that address is a
// broadcast address); from the first accepted datagram on, only that
// address and port. Datagrams from others are dropped and change nothing.
ez_err_t socketSetPeerFilter(ez_socket_t *p_socket, bool enable);

// Under the peer lock, takes only the remote address and port set by
// socketSetRemoteIP from the start, when that address is not a broadcast
// address: for a peer whose port is known, another port of its host is a
// stranger too. EZ_ERR when the lock is off or no remote address is set.
ez_err_t socketSetPeerExact(ez_socket_t *p_socket);

// Tells p_hook (nullptr: nobody) of every datagram the peer lock drops.
// Cleared by socketInit.
ez_err_t socketSetDropHook(ez_socket_t *p_socket, ez_drop_hook_t p_hook);

// Looks up the IPv4 address of a host name through the system's resolver
// (hosts file, then the name service); *p_addr in network byte order.
// EZ_ERR when the name has no IPv4 address, with the reason left for
// socketLastError(). Resolvers also read numeric forms such as "127.1" or
// "0x7f000001": a caller that wants strict dotted quads refuses those first.
ez_err_t socketLookupHost(const char *name, uint32_t *p_addr);

// True for the limited broadcast address and the broadcast address of any
// local interface; addr in network byte order.
bool socketIsBroadcastAddr(uint32_t addr);

// The platform call that failed last in the calling thread and the system's
// reason, as "socket() failed: Too many open files".
const char *socketLastError(void);

}

#endif
