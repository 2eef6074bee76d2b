/*
 * Logging interface of the socket library: printf-style calls, a level mask, and a macro that
 * records where an error arose.
 */
#ifndef SRC_LIB_EZ_SOCKET_INCLUDE_EZ_LOG_H_
#define SRC_LIB_EZ_SOCKET_INCLUDE_EZ_LOG_H_

#include <stdint.h>

#include "ez_error.h"

// __FILE__ is the path inside the repository: the build maps the source root away.
#define EZ_LOG_TRACE_ERROR(x) \
  ez::logError("%s,%s(),%d,%d\n", __FILE__, __func__, (int)__LINE__, (int)(x))

namespace ez {

// Each single level is one bit, so levels combine with OR into the plain integer logLevel takes.
typedef enum EZ_LOG_TYPE : uint32_t
{
  EZ_LOG_NONE    = 0,
  EZ_LOG_DEBUG   = 1,
  EZ_LOG_INFO    = 2,
  EZ_LOG_WARN    = 4,
  EZ_LOG_ERROR   = 8,
  // 2 + 4 + 8: info, warnings and errors, without debug.
  EZ_LOG_DEFAULT = 14,
  EZ_LOG_ALL     = 15,
} EZ_LOG_TYPE;

void     logLevel(uint32_t level);
ez_err_t log(const char *fmt, ...);
ez_err_t logInfo(const char *fmt, ...);
ez_err_t logError(const char *fmt, ...);
ez_err_t logDebug(const char *fmt, ...);
ez_err_t logErrCode(ez_err_t err_code);

}

#endif
