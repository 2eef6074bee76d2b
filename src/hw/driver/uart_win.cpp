// Portable code of the serial and console channels (uart.h), on every
// platform despite the name: the channel table, time limits and messages.
// The system calls are in port/<platform>/uart_port.cpp and uart_console.cpp.
#include "uart.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "uart_list.h"
#include "uart_port.h"
#include "util.h"

#define UART_PORT_NAME_MAX 256
#define UART_FLUSH_CAP_MS  10
#define UART_PRINTF_MAX    256
#define UART_RX_BUF_SIZE   512  // bytes one system read may take for the polls
#define UART_WAIT_SLICE_MS 50   // a write re-checks the interrupt request this often

// A write is given up after this long plus twice the time the line needs
// for its bytes, so a device that stops reading cannot hold the tool, while
// a line that is merely busy (a USB adapter's queue, a slow device's
// receive buffer) has a second to take the packet.
#define UART_WRITE_SPARE_MS 1000

typedef struct
{
  bool          is_open;
  bool          is_lost;  // the device went away while open
  bool          is_consol;
  bool          is_port_name;
  uint8_t       ch;
  uint32_t      baud;
  uart_handle_t serial_handle;
  char          port_name[UART_PORT_NAME_MAX];
  uint8_t       received_data;
  // Received bytes read off the port ahead of the polls, one system call
  // for many: polls take them in order, a flush drops them.
  uint16_t      rx_pos;
  uint16_t      rx_len;
  uint8_t       rx_buf[UART_RX_BUF_SIZE];
} uart_t;

// The console's keys: a key read ahead by a poll, and whether no key can
// come any more (input that is no terminal, or one that hung up).
typedef struct
{
  bool    is_key;
  uint8_t key;
  bool    is_eof;
} uart_console_key_t;

static uart_t uart_tbl[UART_MAX_CH] = {
  {false, false, false, false, 0, 0, UART_HANDLE_NONE, {0}, 0},
  {false, false, false, false, 0, 0, UART_HANDLE_NONE, {0}, 0},
};
static uart_console_key_t uart_key;
static bool               log_err = true;

static bool     uartComOpen(uart_t *p_uart, uint32_t baud);
static void     uartComReport(uart_t *p_uart, const uart_port_err_t *p_err);
static void     uartComTellPorts(void);
static uint32_t uartComWrite(uart_t *p_uart, const uint8_t *p_data, uint32_t length);
static uint32_t uartComFlush(uart_t *p_uart, bool is_count);
static uint32_t uartComDropAhead(uart_t *p_uart);
static void     uartConsoleTake(uint32_t wait_us);
static uint32_t uartConsoleAvailable(void);
static uint8_t  uartConsoleRead(void);

bool uartInit(void)
{
  // A port still open would keep its device and lock with nobody to close them.
  uartClose(_DEF_UART2);
  for (int i = 0; i < UART_MAX_CH; i++)
  {
    uart_tbl[i].is_open      = false;
    uart_tbl[i].is_consol    = false;
    uart_tbl[i].is_port_name = false;
  }
  return true;
}

bool uartMakePortPath(char *p_path, size_t size, const char *p_name)
{
  return uartPortMakePath(p_path, size, p_name);
}

void uartSetPortName(uint8_t ch, const char *port_name)
{
  if (ch >= UART_MAX_CH || port_name == nullptr)
  {
    return;
  }
  uart_t *p_uart = &uart_tbl[ch];

  // A cut path could name another device: a name that does not fit leaves
  // the channel without a path, so it cannot be opened.
  p_uart->is_port_name = uartPortMakePath(p_uart->port_name, sizeof(p_uart->port_name), port_name);
  if (!p_uart->is_port_name)
  {
    p_uart->port_name[0] = 0;
  }
}

const char *uartGetPortName(uint8_t ch)
{
  if (ch >= UART_MAX_CH)
  {
    return "";
  }
  return uart_tbl[ch].port_name;
}

bool uartOpen(uint8_t ch, uint32_t baud)
{
  switch (ch)
  {
    case _DEF_UART1:
      if (!uart_tbl[ch].is_open)
      {
        uart_key.is_eof = false;  // looked at again from this open on
      }
      uartPortConsoleOpen();
      uart_tbl[ch].is_open = true;
      uart_tbl[ch].ch      = ch;
      return true;

    case _DEF_UART2:
      return uartComOpen(&uart_tbl[ch], baud);

    default:
      return false;
  }
}

static bool uartComOpen(uart_t *p_uart, uint32_t baud)
{
  uart_port_err_t err;

  if (!p_uart->is_port_name)
  {
    return false;
  }
  if (p_uart->is_open)
  {
    uartClose(_DEF_UART2);
  }
  p_uart->baud = baud;

  if (!uartPortOpen(&p_uart->serial_handle, p_uart->port_name, baud, &err))
  {
    p_uart->serial_handle = UART_HANDLE_NONE;
    uartComReport(p_uart, &err);
    return false;
  }
  p_uart->is_open = true;
  p_uart->is_lost = false;
  uartComDropAhead(p_uart);
  p_uart->ch = _DEF_UART2;
  return true;
}

// The two line-setting failures have fixed lines on standard output; the
// others only say on the error stream which call failed, for the user.
static void uartComReport(uart_t *p_uart, const uart_port_err_t *p_err)
{
  switch (p_err->res)
  {
    case UART_PORT_ERR_GET_STATE:
      if (log_err)
      {
        printf("Error GetCommState\n");
      }
      break;

    case UART_PORT_ERR_SET_STATE:
      if (log_err)
      {
        printf("SetCommState err: %d\n", p_err->err);
      }
      break;

    case UART_PORT_ERR_BUSY:
      fprintf(stderr, "%s: busy (locked by another program)\n", p_uart->port_name);
      return;

    case UART_PORT_ERR_OWN_TERMINAL:
      fprintf(stderr, "%s: the terminal this tool runs on, not a device port: not opened\n",
              p_uart->port_name);
      return;

    default:
      break;
  }
  fprintf(stderr, "%s: %s: %s\n", p_uart->port_name, p_err->call, uartPortErrorText(p_err->err));
  if (p_err->res == UART_PORT_ERR_MISSING)
  {
    uartComTellPorts();
  }
  else if (p_err->res == UART_PORT_ERR_DENIED)
  {
    char hint[512];
    if (uartPortAccessHint(p_uart->port_name, hint, sizeof(hint)))
    {
      fprintf(stderr, "%s\n", hint);
    }
  }
}

// A port that is not there: the ones that are, as --list-ports finds them.
static void uartComTellPorts(void)
{
  std::vector<uart_info_t> list;
  std::vector<std::string> names;
  std::string              why;
  std::string              text;

  if (!uartListPorts(&list, &why))
  {
    return;
  }
  if (list.empty())
  {
    fprintf(stderr, "no serial port found: check that the board or its adapter is plugged in\n");
    return;
  }
  for (const uart_info_t &port : list)
  {
    names.push_back(port.name);
  }
  std::sort(names.begin(), names.end(), utilNameLess);
  for (const std::string &name : names)
  {
    // The system's bytes, shown as --list-ports shows them.
    std::string shown(UTIL_ESC_SIZE(name.size()), '\0');
    shown.resize(utilEscapeText(&shown[0], shown.size(), name.data(), name.size()));
    text += (text.empty() ? "" : ", ") + shown;
  }
  fprintf(stderr, "serial ports found: %s (--list-ports tells them apart)\n", text.c_str());
}

bool uartOpenPort(uint8_t ch, char *port_name, uint32_t baud)
{
  uartSetPortName(ch, port_name);
  return uartOpen(ch, baud);
}

bool uartIsOpen(uint8_t ch)
{
  if (ch >= UART_MAX_CH)
  {
    return false;
  }
  return uart_tbl[ch].is_open;
}

bool uartIsLost(uint8_t ch)
{
  if (ch >= UART_MAX_CH)
  {
    return false;
  }
  return uart_tbl[ch].is_open && uart_tbl[ch].is_lost;
}

bool uartClose(uint8_t ch)
{
  switch (ch)
  {
    case _DEF_UART1:
      // The terminal goes back as it was; a key read ahead is dropped with it.
      uartPortConsoleClose();
      uart_tbl[ch].is_open = false;
      uart_key.is_key      = false;
      return false;

    case _DEF_UART2:
      if (!uart_tbl[ch].is_open)
      {
        return false;
      }
      uartPortClose(uart_tbl[ch].serial_handle);
      uart_tbl[ch].serial_handle = UART_HANDLE_NONE;
      uart_tbl[ch].is_open       = false;
      uart_tbl[ch].is_lost       = false;
      return true;

    default:
      return false;
  }
}

uint32_t uartAvailable(uint8_t ch)
{
  if (ch >= UART_MAX_CH || !uart_tbl[ch].is_open)
  {
    return 0;
  }
  if (ch == _DEF_UART1)
  {
    return uartConsoleAvailable();
  }

  uart_t *p_uart = &uart_tbl[ch];
  if (p_uart->rx_pos == p_uart->rx_len)
  {
    int32_t ret = p_uart->is_lost ? -1 : uartPortRead(p_uart->serial_handle, p_uart->rx_buf, UART_RX_BUF_SIZE);
    if (ret < 0)
    {
      // A device gone (unplugged, hung up) stays gone: the link asks
      // uartIsLost and gives up; uartWait sleeps out a caller's time.
      p_uart->is_lost = true;
      return 0;
    }
    p_uart->rx_pos = 0;
    p_uart->rx_len = (uint16_t)ret;
    if (ret == 0)
    {
      return 0;
    }
  }
  p_uart->received_data = p_uart->rx_buf[p_uart->rx_pos++];
  return 1;
}

// Drops the bytes read ahead; how many there were.
static uint32_t uartComDropAhead(uart_t *p_uart)
{
  uint32_t count = (uint32_t)(p_uart->rx_len - p_uart->rx_pos);

  p_uart->rx_pos = p_uart->rx_len = 0;
  return count;
}

uint32_t uartPending(uint8_t ch)
{
  if (ch != _DEF_UART2 || !uart_tbl[ch].is_open)
  {
    return 0;
  }
  uint32_t ahead = (uint32_t)(uart_tbl[ch].rx_len - uart_tbl[ch].rx_pos);
  return ahead + (uart_tbl[ch].is_lost ? 0 : uartPortPending(uart_tbl[ch].serial_handle));
}

int uartSetLines(uint8_t ch, bool dtr, bool rts)
{
  if (ch != _DEF_UART2 || !uart_tbl[ch].is_open || uart_tbl[ch].is_lost)
  {
    return -1;
  }
  return uartPortSetLines(uart_tbl[ch].serial_handle, dtr, rts);
}

const char *uartLinesErrorText(int err)
{
  return err < 0 ? "the port is not open" : uartPortErrorText(err);
}

uint8_t uartRead(uint8_t ch)
{
  if (ch >= UART_MAX_CH || !uart_tbl[ch].is_open)
  {
    return 0;
  }
  if (ch == _DEF_UART1)
  {
    return uartConsoleRead();
  }
  return uart_tbl[ch].received_data;
}

// A key is read ahead and kept until uartRead takes it, because only a
// read tells a key from the end of input.
static uint32_t uartConsoleAvailable(void)
{
  if (uart_key.is_key)
  {
    return 1;
  }
  if (uart_key.is_eof)
  {
    return 0;
  }
  uartConsoleTake(0);
  return uart_key.is_key ? 1 : 0;
}

// One look for a key of at most wait_us (0: no wait), kept until read.
static void uartConsoleTake(uint32_t wait_us)
{
  int32_t ret = uartPortConsoleRead(&uart_key.key, wait_us);
  if (ret < 0)
  {
    uart_key.is_eof = true;
  }
  uart_key.is_key = (ret == 1);
}

// Waits for a key; an interrupt request ends the wait.
static uint8_t uartConsoleRead(void)
{
  while (!uart_key.is_key && !uart_key.is_eof && !bspIsAborted())
  {
    uartConsoleTake(UINT32_MAX);
  }
  if (!uart_key.is_key)
  {
    return 0;
  }
  uart_key.is_key = false;
  return uart_key.key;
}

// Whether the channel can give a byte or key now, after at most one
// system wait of wait_us (which may end early). Nothing can come on a
// closed channel, a lost port or an input that ended: the time is slept.
static bool uartWaitOnce(uint8_t ch, uint32_t wait_us)
{
  uart_t *p_uart = &uart_tbl[ch];

  if (ch == _DEF_UART1 && p_uart->is_open && !uart_key.is_eof)
  {
    if (!uart_key.is_key)
    {
      uartConsoleTake(wait_us);
    }
    return uart_key.is_key;
  }
  if (ch == _DEF_UART2 && p_uart->is_open && p_uart->rx_pos < p_uart->rx_len)
  {
    return true;
  }
  if (ch == _DEF_UART2 && p_uart->is_open && !p_uart->is_lost)
  {
    return uartPortWait(p_uart->serial_handle, wait_us);
  }
  bspWaitAbort(wait_us);
  return false;
}

bool uartWait(uint8_t ch, uint32_t timeout_us)
{
  uint32_t pre_time = micros();
  uint32_t passed   = 0;

  if (ch >= UART_MAX_CH)
  {
    return false;
  }
  // A wait may end early (a signal, a console event that is no key): the
  // rest is waited again.
  do
  {
    if (uartWaitOnce(ch, timeout_us - passed))
    {
      return true;
    }
    passed = micros() - pre_time;
  } while (!bspIsAborted() && passed < timeout_us);
  return false;
}

uint32_t uartWrite(uint8_t ch, uint8_t *p_data, uint32_t length)
{
  if (ch >= UART_MAX_CH || !uart_tbl[ch].is_open)
  {
    return 0;
  }
  if (ch == _DEF_UART1)
  {
    // Standard output is unbuffered: one write for the whole text.
    fwrite(p_data, 1, length, stdout);
    return length;
  }
  return uartComWrite(&uart_tbl[ch], p_data, length);
}

static uint32_t uartComWrite(uart_t *p_uart, const uint8_t *p_data, uint32_t length)
{
  // 10 bits a byte on an 8N1 line.
  uint64_t line_ms = p_uart->baud > 0 ? (uint64_t)length * 10U * 1000U / p_uart->baud : 0;
  uint64_t limit64 = UART_WRITE_SPARE_MS + 2U * line_ms;
  uint32_t limit   = limit64 < 0x7FFFFFFFU ? (uint32_t)limit64 : 0x7FFFFFFFU;
  uint32_t start   = millis();
  uint32_t sent    = 0;

  while (sent < length && !bspIsAborted())
  {
    uint32_t passed = millis() - start;
    if (passed >= limit)
    {
      break;
    }
    uint32_t wait_ms = limit - passed < UART_WAIT_SLICE_MS ? limit - passed : UART_WAIT_SLICE_MS;
    int32_t  ret     = uartPortWrite(p_uart->serial_handle, &p_data[sent], length - sent, wait_ms);
    if (ret < 0)
    {
      break;
    }
    sent += (uint32_t)ret;
  }
  return sent;
}

static uint32_t uartFlushChannel(uint8_t ch, bool is_count)
{
  uint32_t count = 0;

  if (ch == _DEF_UART2 && uart_tbl[ch].is_open)
  {
    return uartComFlush(&uart_tbl[ch], is_count);
  }

  uint32_t pre_time = micros();
  while (uartAvailable(ch))
  {
    if (micros() - pre_time >= UART_FLUSH_CAP_MS * 1000U)
    {
      break;
    }
    uartRead(ch);
    count++;
  }
  return count;
}

bool uartFlush(uint8_t ch)
{
  uartFlushChannel(ch, false);
  return true;
}

uint32_t uartFlushCount(uint8_t ch)
{
  return uartFlushChannel(ch, true);
}

// Everything received up to now is dropped without waiting for the line to
// go quiet; a line that never stops sending is given up after the cap.
// Returns the bytes dropped when is_count asks for them (else 0).
static uint32_t uartComFlush(uart_t *p_uart, bool is_count)
{
  uint32_t pre_time = micros();
  uint32_t ahead    = uartComDropAhead(p_uart);
  uint32_t count    = is_count ? ahead + uartPortPending(p_uart->serial_handle) : 0;
  uint32_t got;

  while ((got = uartPortDiscard(p_uart->serial_handle)) > 0)
  {
    count += is_count ? got : 0;
    if (micros() - pre_time >= UART_FLUSH_CAP_MS * 1000U)
    {
      break;
    }
  }
  return count;
}

uint32_t uartPrintf(uint8_t ch, const char *fmt, ...)
{
  char    buf[UART_PRINTF_MAX];
  va_list args;

  va_start(args, fmt);
  int len = vsnprintf(buf, sizeof(buf), fmt, args);
  va_end(args);

  if (len <= 0)
  {
    return 0;
  }
  // vsnprintf gives the length the whole text would have had.
  if ((size_t)len >= sizeof(buf))
  {
    len = (int)sizeof(buf) - 1;
  }
  return uartWrite(ch, (uint8_t *)buf, (uint32_t)len);
}

uint32_t uartGetBaud(uint8_t ch)
{
  if (ch >= UART_MAX_CH)
  {
    return 0;
  }
  return uart_tbl[ch].baud;
}
