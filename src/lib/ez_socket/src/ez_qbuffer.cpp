#include "ez_qbuffer.h"

#include <string.h>

namespace ez {

void qbufferInit(void)
{
}

bool qbufferCreate(qbuffer_t *p_node, uint8_t *p_buf, uint32_t length)
{
  return qbufferCreateBySize(p_node, p_buf, 1, length);
}

// Every index is reduced modulo len, so a queue without slots is refused.
bool qbufferCreateBySize(qbuffer_t *p_node, uint8_t *p_buf, uint32_t size, uint32_t length)
{
  if (p_node == nullptr || length == 0)
  {
    return false;
  }
  p_node->len   = length;
  p_node->size  = size;
  p_node->p_buf = p_buf;
  p_node->in.store(0, std::memory_order_relaxed);
  p_node->out.store(0, std::memory_order_release);
  return true;
}

bool qbufferWrite(qbuffer_t *p_node, uint8_t *p_data, uint32_t length)
{
  uint32_t in = p_node->in.load(std::memory_order_relaxed);

  for (uint32_t i = 0; i < length; i++)
  {
    uint32_t next_in = (in + 1) % p_node->len;

    if (next_in == p_node->out.load(std::memory_order_acquire))
    {
      return false;
    }
    if (p_node->p_buf != nullptr && p_data != nullptr)
    {
      memcpy(&p_node->p_buf[in * p_node->size], p_data, p_node->size);
      p_data += p_node->size;
    }
    // Published after the copy: a consumer that sees the new index sees the element.
    p_node->in.store(next_in, std::memory_order_release);
    in = next_in;
  }
  return true;
}

bool qbufferRead(qbuffer_t *p_node, uint8_t *p_data, uint32_t length)
{
  uint32_t out = p_node->out.load(std::memory_order_relaxed);

  for (uint32_t i = 0; i < length; i++)
  {
    if (out == p_node->in.load(std::memory_order_acquire))
    {
      return false;
    }
    if (p_node->p_buf != nullptr && p_data != nullptr)
    {
      memcpy(p_data, &p_node->p_buf[out * p_node->size], p_node->size);
      p_data += p_node->size;
    }
    // Released after the copy: the producer may reuse the slot only once it is read.
    out = (out + 1) % p_node->len;
    p_node->out.store(out, std::memory_order_release);
  }
  return true;
}

uint8_t *qbufferPeekWrite(qbuffer_t *p_node)
{
  return &p_node->p_buf[p_node->in.load(std::memory_order_relaxed) * p_node->size];
}

uint8_t *qbufferPeekRead(qbuffer_t *p_node)
{
  return &p_node->p_buf[p_node->out.load(std::memory_order_relaxed) * p_node->size];
}

uint32_t qbufferAvailable(qbuffer_t *p_node)
{
  uint32_t in  = p_node->in.load(std::memory_order_acquire);
  uint32_t out = p_node->out.load(std::memory_order_acquire);

  return (p_node->len + in - out) % p_node->len;
}

// Writes both indices: only while the producer is idle.
void qbufferFlush(qbuffer_t *p_node)
{
  p_node->in.store(0, std::memory_order_release);
  p_node->out.store(0, std::memory_order_release);
}

}
