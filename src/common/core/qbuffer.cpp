/*
 * Keeps bytes in a ring over storage the caller supplies, writes moving in and reads moving out.
 * One slot always stays free, so in == out means empty. Writing, reading and counting all divide
 * by len, so qbufferCreate must have succeeded first.
 */
#include "qbuffer.h"

void qbufferInit(void)
{
}

bool qbufferCreate(qbuffer_t *p_node, uint8_t *p_buf, uint32_t length)
{
  // A zero-length ring would divide by zero on every later operation.
  if (length == 0)
  {
    return false;
  }
  p_node->in    = 0;
  p_node->out   = 0;
  p_node->len   = length;
  p_node->p_buf = p_buf;
  return true;
}

bool qbufferWrite(qbuffer_t *p_node, uint8_t *p_data, uint32_t length)
{
  for (uint32_t i = 0; i < length; i++)
  {
    uint32_t next_in = (p_node->in + 1) % p_node->len;

    // A ring of len 8 holds 7 bytes. Bytes stored before it filled up stay in it.
    if (next_in == p_node->out)
    {
      return false;
    }
    if (p_node->p_buf != nullptr)
    {
      p_node->p_buf[p_node->in] = p_data[i];
    }
    p_node->in = next_in;
  }
  return true;
}

bool qbufferRead(qbuffer_t *p_node, uint8_t *p_data, uint32_t length)
{
  for (uint32_t i = 0; i < length; i++)
  {
    if (p_node->p_buf != nullptr)
    {
      p_data[i] = p_node->p_buf[p_node->out];
    }
    if (p_node->out == p_node->in)
    {
      return false;
    }
    p_node->out = (p_node->out + 1) % p_node->len;
  }
  return true;
}

uint32_t qbufferAvailable(qbuffer_t *p_node)
{
  // Adding len first covers a wrapped in: len 8, in 2, out 6 gives 4.
  return (p_node->len + p_node->in - p_node->out) % p_node->len;
}

void qbufferFlush(qbuffer_t *p_node)
{
  p_node->in  = 0;
  p_node->out = 0;
}
