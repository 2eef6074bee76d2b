/*
 * Declares a byte ring and its calls; nothing in it locks.
 */
#ifndef SRC_COMMON_CORE_QBUFFER_H_
#define SRC_COMMON_CORE_QBUFFER_H_

#include "def.h"

typedef struct
{
  /* Both indexes stay below len. */
  uint32_t in;
  uint32_t out;
  uint32_t len;
  /* Borrowed from the caller; when null, only the indexes move. */
  uint8_t *p_buf;
} qbuffer_t;

void     qbufferInit(void);
bool     qbufferCreate(qbuffer_t *p_node, uint8_t *p_buf, uint32_t length);
bool     qbufferWrite(qbuffer_t *p_node, uint8_t *p_data, uint32_t length);
bool     qbufferRead(qbuffer_t *p_node, uint8_t *p_data, uint32_t length);
uint32_t qbufferAvailable(qbuffer_t *p_node);
void     qbufferFlush(qbuffer_t *p_node);

#endif
