/*
 * One set of result codes for the socket library, with the underlying type fixed at 32 bits signed
 * so that EZ_FATAL can be negative.
 */
#ifndef SRC_LIB_EZ_SOCKET_INCLUDE_EZ_ERROR_H_
#define SRC_LIB_EZ_SOCKET_INCLUDE_EZ_ERROR_H_

#include <stdint.h>

/* Success is zero, so a result used as a condition reads true on failure; compare it with EZ_OK
   instead. */
typedef enum E_EZ_ERROR : int32_t
{
  /* The only negative code: a test for below zero misses all the errors from EZ_ERR up. */
  EZ_FATAL                     = -1,
  EZ_OK                        = 0,
  EZ_ERR                       = 1,
  EZ_ERR_SOCKET_INIT           = 2,
  EZ_ERR_SOCKET_DEINIT         = 3,
  EZ_ERR_SOCKET_SOCKET         = 4,
  EZ_ERR_SOCKET_CREATE         = 5,
  EZ_ERR_SOCKET_BIND           = 6,
  EZ_ERR_SOCKET_LISTEN         = 7,
  EZ_ERR_SOCKET_ACCEPT         = 8,
  EZ_ERR_SOCKET_CONNECT        = 9,
  EZ_ERR_SOCKET_WRITE          = 10,
  EZ_ERR_SOCKET_READ           = 11,
  EZ_ERR_SOCKET_DESTROY        = 12,
  EZ_ERR_SOCKET_CLOSE          = 13,
  EZ_ERR_THREAD_CREATE         = 14,
  EZ_ERR_THREAD_JOIN           = 15,
  EZ_ERR_THREAD_MUTEX          = 16,
  EZ_ERR_THREAD_SEM            = 17,
  EZ_ERR_SOCKET_PACKET_SEND    = 18,
  EZ_ERR_SOCKET_PACKET_RECEIVE = 19,
  EZ_ERR_SOCKET_PACKET_STX     = 20,
  EZ_ERR_SOCKET_PACKET_HEADER  = 21,
  EZ_ERR_NOT_CONNECTED         = 22,
  EZ_ERR_NOT_BUFFER_FULL       = 23,
  EZ_ERR_NOT_BUFFER_EMPTY      = 24,
  EZ_ERR_PACKET                = 25,
  EZ_ERR_ALIVE                 = 26,
} ez_err_t;

#endif
