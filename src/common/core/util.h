#ifndef SRC_COMMON_CORE_UTIL_H_
#define SRC_COMMON_CORE_UTIL_H_

#include "def.h"

void utilUpdateCrc(uint16_t *p_crc_cur, uint8_t data_in);

#endif
