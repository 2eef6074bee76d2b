/*
 * Adapts the channel functions of uart.h to the operation pointers of the packet link's driver
 * record. The init call writes channel and baud into the record's args words and fills in the
 * pointers; the operations then read the channel back through the args they are handed and forward
 * to uart.h. Controls get no args parameter, so their channel comes from a pointer inside the
 * request. Nothing is kept outside the record, so it must be filled before an operation runs.
 */
#include "cmd_uart.h"

#include "trace.h"
#include "uart.h"

// Laid over the start of the driver record's args words.
typedef struct
{
  uint8_t  ch;
  uint8_t  reserved[3];
  uint32_t baud;
} cmd_uart_args_t;

// The three reserved bytes put baud at offset 4, the start of word 1; a changed layout stops the
// build here.
static_assert(sizeof(cmd_uart_args_t) == 2 * sizeof(uint32_t), "ch in word 0, baud in word 1");

static bool     cmdUartOpen(void *args);
static bool     cmdUartClose(void *args);
static uint32_t cmdUartAvailable(void *args);
static bool     cmdUartFlush(void *args);
static uint8_t  cmdUartRead(void *args);
static uint32_t cmdUartWrite(void *args, uint8_t *p_data, uint32_t length);
static bool     cmdUartIoctl(uint32_t ctl, void *p_data, uint32_t length);
static bool     cmdUartWait(void *args, uint32_t timeout_us);

bool cmdUartInitDriver(cmd_driver_t *p_driver, uint8_t ch, uint32_t baud)
{
  cmd_uart_args_t *p_args = (cmd_uart_args_t *)p_driver->args;

  // Only the channel byte and the baud word are written; the rest of args
  // belongs to nobody here.
  p_args->ch   = ch;
  p_args->baud = baud;

  p_driver->open      = cmdUartOpen;
  p_driver->close     = cmdUartClose;
  p_driver->available = cmdUartAvailable;
  p_driver->flush     = cmdUartFlush;
  p_driver->read      = cmdUartRead;
  p_driver->write     = cmdUartWrite;
  p_driver->ioctl     = cmdUartIoctl;
  p_driver->wait      = cmdUartWait;
  return true;
}

static bool cmdUartOpen(void *args)
{
  cmd_uart_args_t *p_args = (cmd_uart_args_t *)args;
  return uartOpen(p_args->ch, p_args->baud);
}

static bool cmdUartClose(void *args)
{
  cmd_uart_args_t *p_args = (cmd_uart_args_t *)args;
  return uartClose(p_args->ch);
}

static uint32_t cmdUartAvailable(void *args)
{
  cmd_uart_args_t *p_args = (cmd_uart_args_t *)args;
  return uartAvailable(p_args->ch);
}

static bool cmdUartWait(void *args, uint32_t timeout_us)
{
  cmd_uart_args_t *p_args = (cmd_uart_args_t *)args;
  return uartWait(p_args->ch, timeout_us);
}

static bool cmdUartFlush(void *args)
{
  cmd_uart_args_t *p_args = (cmd_uart_args_t *)args;

  // Counting the bytes costs a system call a packet: only for the trace.
  if (traceIsOn())
  {
    // Stands in for uartFlush while tracing, hence the return below; an empty flush leaves no
    // trace event.
    uint32_t count = uartFlushCount(p_args->ch);
    if (count > 0)
    {
      traceEvent("flush discarded %u bytes", (unsigned)count);
    }
    return true;
  }
  uartFlush(p_args->ch);
  return true;
}

static uint8_t cmdUartRead(void *args)
{
  cmd_uart_args_t *p_args = (cmd_uart_args_t *)args;
  return uartRead(p_args->ch);
}

static uint32_t cmdUartWrite(void *args, uint8_t *p_data, uint32_t length)
{
  cmd_uart_args_t *p_args = (cmd_uart_args_t *)args;
  return uartWrite(p_args->ch, p_data, length);
}

// Only the link's own controls are answered: a port whose device went away
// is lost; the bytes waiting are what the system holds.
static bool cmdUartIoctl(uint32_t ctl, void *p_data, uint32_t length)
{
  if (ctl == CMD_CTL_LINK_STATE && p_data != nullptr && length == sizeof(cmd_link_state_t))
  {
    cmd_link_state_t *p_state = (cmd_link_state_t *)p_data;
    cmd_uart_args_t  *p_args  = (cmd_uart_args_t *)p_state->args;

    // A request without args reads as not lost, and the null test keeps p_args->ch from being
    // reached.
    p_state->is_lost = p_args != nullptr && uartIsLost(p_args->ch);
  }
  if (ctl == CMD_CTL_SET_LINES)
  {
    cmd_lines_t *p_lines = (cmd_lines_t *)p_data;

    if (p_lines == nullptr || length != sizeof(cmd_lines_t) || p_lines->args == nullptr)
    {
      return false;
    }
    // The error code goes back in the request and the result only says whether it was 0; a request
    // refused above leaves err unwritten.
    p_lines->err = uartSetLines(((cmd_uart_args_t *)p_lines->args)->ch, p_lines->dtr, p_lines->rts);
    return p_lines->err == 0;
  }
  if (ctl == CMD_CTL_RX_PENDING)
  {
    cmd_rx_pending_t *p_pending = (cmd_rx_pending_t *)p_data;

    if (p_pending == nullptr || length != sizeof(cmd_rx_pending_t) || p_pending->args == nullptr)
    {
      return false;
    }
    p_pending->count = uartPending(((cmd_uart_args_t *)p_pending->args)->ch);
  }
  // Codes not handled above end here too, so true alone does not show that a control was answered.
  return true;
}
