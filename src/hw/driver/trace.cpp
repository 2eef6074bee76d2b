#include "trace.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "bsp.h"

#define TRACE_FILE_BUF_LEN (64 * 1024)
#define TRACE_TEXT_MAX     256
// Room for the longest line: its fields, the text of an event and every
// data byte of the largest packet (with its header) in hex.
#define TRACE_LINE_MAX (TRACE_TEXT_MAX + 64 + 2 * (HW_CMD_MAX_DATA_LENGTH + 16))

typedef struct
{
  std::atomic<bool> is_on;
  bool              is_all;
  FILE             *fp;
  int               err;  // the first write error (errno), 0 while none
  std::mutex        lock;
  char              file_buf[TRACE_FILE_BUF_LEN];
} trace_t;

static trace_t trace_node;

void traceOpen(FILE *fp, bool is_all)
{
  traceClose();
  if (fp != stderr)
  {
    setvbuf(fp, trace_node.file_buf, _IOFBF, sizeof(trace_node.file_buf));
  }
  trace_node.fp     = fp;
  trace_node.is_all = is_all;
  trace_node.err    = 0;
  trace_node.is_on.store(true);
}

// Keeps the first error: a full disk fails every write after it.
static void traceFailed(void)
{
  if (trace_node.err == 0)
  {
    trace_node.err = errno != 0 ? errno : EIO;
  }
}

bool traceClose(void)
{
  std::lock_guard<std::mutex> lock(trace_node.lock);

  trace_node.is_on.store(false);
  if (trace_node.fp == nullptr)
  {
    return true;
  }
  errno = 0;
  if (fflush(trace_node.fp) != 0)
  {
    traceFailed();
  }
  if (trace_node.fp != stderr && fclose(trace_node.fp) != 0)
  {
    traceFailed();
  }
  trace_node.fp = nullptr;
  errno         = trace_node.err;
  return trace_node.err == 0;
}

bool traceIsOn(void)
{
  return trace_node.is_on.load(std::memory_order_relaxed);
}

// "S.UUUUUU" seconds since the start, then a space; returns its length.
static size_t traceTime(char *p_buf, size_t size)
{
  uint64_t us  = bspRunNanos() / 1000U;
  int      len = snprintf(p_buf, size, "%u.%06u ", (unsigned)(us / 1000000U), (unsigned)(us % 1000000U));

  return len > 0 ? (size_t)len : 0;
}

// Appends " NAME=" and the bytes in hex (as many as the trace shows) and
// " +N" for the rest; returns the new length. p_buf holds TRACE_LINE_MAX.
static size_t traceHex(char *p_buf, size_t len, const char *p_name, const uint8_t *p_bytes, uint32_t length)
{
  static const char hex[]    = "0123456789ABCDEF";
  uint32_t          shown    = (trace_node.is_all || length <= TRACE_DATA_SHOWN) ? length : TRACE_DATA_SHOWN;
  size_t            name_len = strlen(p_name);

  if (length == 0 || p_bytes == nullptr || len + name_len + 2 * (size_t)shown + 16 > TRACE_LINE_MAX)
  {
    return len;
  }
  p_buf[len++] = ' ';
  memcpy(&p_buf[len], p_name, name_len);
  len += name_len;
  p_buf[len++] = '=';
  for (uint32_t i = 0; i < shown; i++)
  {
    p_buf[len++] = hex[p_bytes[i] >> 4];
    p_buf[len++] = hex[p_bytes[i] & 0x0F];
  }
  if (shown < length)
  {
    len += (size_t)snprintf(&p_buf[len], TRACE_LINE_MAX - len, " +%u", (unsigned)(length - shown));
  }
  return len;
}

static void traceWrite(char *p_line, size_t len)
{
  p_line[len++] = '\n';

  std::lock_guard<std::mutex> lock(trace_node.lock);
  if (trace_node.fp != nullptr && trace_node.err == 0)
  {
    // The hooks sit beside system calls whose errno their callers still read.
    int err = errno;
    errno   = 0;
    if (fwrite(p_line, 1, len, trace_node.fp) != len)
    {
      traceFailed();
    }
    errno = err;
  }
}

void tracePacket(trace_dir_t dir, uint8_t type, uint16_t cmd, uint16_t err_code,
                 const uint8_t *p_data, uint32_t length)
{
  char   line[TRACE_LINE_MAX];
  size_t len;

  if (!traceIsOn())
  {
    return;
  }
  len = traceTime(line, sizeof(line));
  len += (size_t)snprintf(&line[len], sizeof(line) - len, "%s type=%u cmd=0x%04X err=0x%04X len=%u",
                          dir == TRACE_TX ? "tx" : "rx", (unsigned)type, (unsigned)cmd, (unsigned)err_code,
                          (unsigned)length);
  len = traceHex(line, len, "data", p_data, length);
  traceWrite(line, len);
}

static size_t traceEventText(char *p_line, const char *fmt, va_list args)
{
  size_t len = traceTime(p_line, TRACE_LINE_MAX);
  int    text_len;

  memcpy(&p_line[len], "-- ", 3);
  len += 3;
  text_len = vsnprintf(&p_line[len], TRACE_TEXT_MAX, fmt, args);
  if (text_len > 0)
  {
    len += (size_t)text_len < TRACE_TEXT_MAX ? (size_t)text_len : TRACE_TEXT_MAX - 1;
  }
  return len;
}

// One event line, with the packet's bytes when there are any.
static void traceEventLine(const uint8_t *p_bytes, uint32_t length, const char *fmt, va_list args)
{
  char   line[TRACE_LINE_MAX];
  size_t len = traceEventText(line, fmt, args);

  if (p_bytes != nullptr)
  {
    len = traceHex(line, len, "bytes", p_bytes, length);
  }
  traceWrite(line, len);
}

void traceEvent(const char *fmt, ...)
{
  va_list args;

  if (!traceIsOn())
  {
    return;
  }
  va_start(args, fmt);
  traceEventLine(nullptr, 0, fmt, args);
  va_end(args);
}

void traceEventBytes(const uint8_t *p_bytes, uint32_t length, const char *fmt, ...)
{
  va_list args;

  if (!traceIsOn())
  {
    return;
  }
  va_start(args, fmt);
  traceEventLine(p_bytes, length, fmt, args);
  va_end(args);
}
