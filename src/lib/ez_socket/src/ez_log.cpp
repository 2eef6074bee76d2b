/*
 * Writes printf-style messages to stdout with a prefix per level. logInfo(), logError() and
 * logDebug() test a bit mask before formatting, while log() prints whatever the mask says. All
 * four hand a va_list to logFormat(), which prints under one mutex so that messages from different
 * threads do not mix.
 */
#include "ez_log.h"

#include <stdarg.h>
#include <stdio.h>

#include <atomic>
#include <mutex>

namespace ez {

#define EZ_LOG_BUF_LEN 1024

// Read without the lock: a level change shows at the next call.
static std::atomic<uint32_t> log_level{EZ_LOG_DEFAULT};
static std::mutex            log_mutex;

static ez_err_t logFormat(const char *prefix, const char *fmt, va_list args)
{
  char buf[EZ_LOG_BUF_LEN];

  // Formatted before the lock so the lock covers only the output; vsnprintf cuts to 1023 characters.
  vsnprintf(buf, sizeof(buf), fmt, args);

  std::lock_guard<std::mutex> lock(log_mutex);
  fprintf(stdout, "%s %s", prefix, buf);
  // Flushed per message, so the text has left the stdio buffer even if the process dies right
  // after.
  fflush(stdout);
  return EZ_OK;
}

static bool logIsOn(uint32_t bit)
{
  return (log_level.load(std::memory_order_relaxed) & bit) != 0;
}

void logLevel(uint32_t level)
{
  log_level.store(level, std::memory_order_relaxed);
}

ez_err_t log(const char *fmt, ...)
{
  va_list args;

  va_start(args, fmt);
  logFormat("", fmt, args);
  va_end(args);
  return EZ_OK;
}

ez_err_t logInfo(const char *fmt, ...)
{
  va_list args;

  if (!logIsOn(EZ_LOG_INFO))
  {
    return EZ_OK;
  }
  va_start(args, fmt);
  logFormat("[EZ::INFO]", fmt, args);
  va_end(args);
  return EZ_OK;
}

ez_err_t logError(const char *fmt, ...)
{
  va_list args;

  if (!logIsOn(EZ_LOG_ERROR))
  {
    return EZ_OK;
  }
  va_start(args, fmt);
  logFormat("[EZ::ERROR]", fmt, args);
  va_end(args);
  return EZ_OK;
}

ez_err_t logDebug(const char *fmt, ...)
{
  va_list args;

  if (!logIsOn(EZ_LOG_DEBUG))
  {
    return EZ_OK;
  }
  va_start(args, fmt);
  logFormat("[EZ::DEBUG]", fmt, args);
  va_end(args);
  return EZ_OK;
}

// Hands the code back unchanged, so it can wrap a return value; codes other than
// EZ_ERR_SOCKET_INIT print nothing.
ez_err_t logErrCode(ez_err_t err_code)
{
  if (err_code == EZ_ERR_SOCKET_INIT)
  {
    logError("EZ_ERR_SOCKET_INIT\n");
  }
  return err_code;
}

}
