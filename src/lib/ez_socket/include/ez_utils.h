#ifndef SRC_LIB_EZ_SOCKET_INCLUDE_EZ_UTILS_H_
#define SRC_LIB_EZ_SOCKET_INCLUDE_EZ_UTILS_H_

#include <stdint.h>

namespace ez {

// Sleeps; does not spin.
void     delay(uint32_t time_ms);
// Monotonic counters that wrap modulo 2^32; compare by unsigned subtraction.
uint32_t millis(void);
uint32_t micros(void);

}

#endif
