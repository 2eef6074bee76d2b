#ifndef SRC_LIB_EZ_SOCKET_INCLUDE_EZ_QBUFFER_H_
#define SRC_LIB_EZ_SOCKET_INCLUDE_EZ_QBUFFER_H_

#include <stdint.h>

#include <atomic>

namespace ez {

// Element ring buffer over caller storage. Safe for one producer thread (the
// only writer of in) and one consumer thread (the only writer of out): each
// side publishes its index with release after moving the element, and loads
// the other side's index with acquire.
typedef struct
{
  std::atomic<uint32_t> in;
  std::atomic<uint32_t> out;
  uint32_t              len;
  uint32_t              size;
  uint8_t              *p_buf;
} qbuffer_t;

void     qbufferInit(void);
bool     qbufferCreate(qbuffer_t *p_node, uint8_t *p_buf, uint32_t length);
bool     qbufferCreateBySize(qbuffer_t *p_node, uint8_t *p_buf, uint32_t size, uint32_t length);
bool     qbufferWrite(qbuffer_t *p_node, uint8_t *p_data, uint32_t length);
bool     qbufferRead(qbuffer_t *p_node, uint8_t *p_data, uint32_t length);
uint8_t *qbufferPeekWrite(qbuffer_t *p_node);
uint8_t *qbufferPeekRead(qbuffer_t *p_node);
uint32_t qbufferAvailable(qbuffer_t *p_node);
void     qbufferFlush(qbuffer_t *p_node);

}

#endif
