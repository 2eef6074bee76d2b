#include "uart_port.h"

#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "bsp.h"

#define UART_PORT_QUEUE_SIZE 4096
// Line settings of each open port as the port had them, given back at close.
#define UART_PORT_SAVED_MAX 4

typedef struct
{
  HANDLE       h;  // nullptr: free
  DCB          dcb;
  COMMTIMEOUTS timeouts;
} uart_port_saved_t;

static uart_port_saved_t uart_port_saved[UART_PORT_SAVED_MAX];

// The port is opened for overlapped I/O so that a wait can watch it and the
// interrupt request together; each open port has its own events: one for
// reads and writes, one for the wait on a received byte.
typedef struct
{
  HANDLE h;  // nullptr: free
  HANDLE ev_io;
  HANDLE ev_wait;
} uart_port_io_t;

static uart_port_io_t uart_port_io[UART_PORT_SAVED_MAX];

static HANDLE uartPortHandle(uart_handle_t handle)
{
  return (HANDLE)handle;
}

static uart_port_io_t *uartPortIoOf(HANDLE h)
{
  for (uart_port_io_t &io : uart_port_io)
  {
    if (io.h == h)
    {
      return &io;
    }
  }
  return nullptr;
}

static bool uartPortIoOpen(HANDLE h)
{
  uart_port_io_t *p_io = uartPortIoOf(nullptr);

  if (p_io == nullptr)
  {
    return false;
  }
  p_io->ev_io   = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  p_io->ev_wait = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (p_io->ev_io == nullptr || p_io->ev_wait == nullptr)
  {
    if (p_io->ev_io != nullptr)
    {
      CloseHandle(p_io->ev_io);
    }
    if (p_io->ev_wait != nullptr)
    {
      CloseHandle(p_io->ev_wait);
    }
    return false;
  }
  p_io->h = h;
  return true;
}

static void uartPortIoClose(HANDLE h)
{
  uart_port_io_t *p_io = uartPortIoOf(h);

  if (p_io == nullptr)
  {
    return;
  }
  CancelIo(h);
  CloseHandle(p_io->ev_io);
  CloseHandle(p_io->ev_wait);
  p_io->h = nullptr;
}

// One read or write, to its end: reads never wait (the time-outs make them
// return what is queued), writes end within the port's write time-out.
// False on failure, with the count done so far in *p_done.
static bool uartPortIoRun(HANDLE h, bool is_write, void *p_buf, DWORD length, DWORD *p_done)
{
  uart_port_io_t *p_io = uartPortIoOf(h);
  OVERLAPPED      ov;
  BOOL            ok;

  *p_done = 0;
  if (p_io == nullptr)
  {
    return false;
  }
  memset(&ov, 0, sizeof(ov));
  ov.hEvent = p_io->ev_io;
  ok        = is_write ? WriteFile(h, p_buf, length, nullptr, &ov) : ReadFile(h, p_buf, length, nullptr, &ov);
  if (!ok && GetLastError() != ERROR_IO_PENDING)
  {
    return false;
  }
  return GetOverlappedResult(h, &ov, p_done, TRUE) != 0;
}

// Keeps the settings the port had before the first change: the next
// program to open it (a terminal, a vendor tool) finds them as they were.
static void uartPortSave(HANDLE h, const DCB *p_dcb)
{
  for (uart_port_saved_t &slot : uart_port_saved)
  {
    if (slot.h == nullptr)
    {
      if (GetCommTimeouts(h, &slot.timeouts))
      {
        slot.h   = h;
        slot.dcb = *p_dcb;
      }
      return;
    }
  }
}

// Gives the port its settings back. Bytes still waiting to go out (a device
// that stopped reading, an interrupted write) are dropped first, so they are
// not sent later at the restored rate.
static void uartPortRestore(HANDLE h)
{
  for (uart_port_saved_t &slot : uart_port_saved)
  {
    if (slot.h == h)
    {
      PurgeComm(h, PURGE_TXABORT | PURGE_TXCLEAR);
      SetCommState(h, &slot.dcb);
      SetCommTimeouts(h, &slot.timeouts);
      slot.h = nullptr;
      return;
    }
  }
}

// "COM3" names the device \\.\COM3; the prefix also reaches COM10 and above,
// which the plain name does not.
bool uartPortMakePath(char *p_path, size_t size, const char *p_name)
{
  int len = snprintf(p_path, size, "\\\\.\\%s", p_name);

  return len >= 0 && (size_t)len < size;
}

static bool uartPortFail(uart_port_err_t *p_err, uart_port_res_t res, const char *p_call, DWORD err)
{
  p_err->res  = res;
  p_err->call = p_call;
  p_err->err  = (int)err;
  return false;
}

// Raw bytes, 8N1, no flow control of either kind, DTR and RTS left to
// EscapeCommFunction; the other fields keep what the port reported.
static void uartPortSetDcb(DCB *p_dcb, uint32_t baud)
{
  p_dcb->BaudRate        = baud;
  p_dcb->ByteSize        = 8;
  p_dcb->Parity          = NOPARITY;
  p_dcb->StopBits        = ONESTOPBIT;
  p_dcb->fBinary         = 1;
  p_dcb->fParity         = 0;
  p_dcb->fOutxCtsFlow    = 0;
  p_dcb->fOutxDsrFlow    = 0;
  p_dcb->fDsrSensitivity = 0;
  p_dcb->fOutX           = 0;
  p_dcb->fInX            = 0;
  p_dcb->fErrorChar      = 0;
  p_dcb->fNull           = 0;
  p_dcb->fAbortOnError   = 0;
  p_dcb->fDtrControl     = DTR_CONTROL_DISABLE;
  p_dcb->fRtsControl     = RTS_CONTROL_DISABLE;
}

// Event mask, queues, purge, error state and time-outs; the name of the call
// that failed, or nullptr.
static const char *uartPortSetup(HANDLE h)
{
  COMMTIMEOUTS timeouts;

  // A received byte is the one event a wait looks for.
  if (!SetCommMask(h, EV_RXCHAR))
  {
    return "SetCommMask";
  }
  if (!SetupComm(h, UART_PORT_QUEUE_SIZE, UART_PORT_QUEUE_SIZE))
  {
    return "SetupComm";
  }
  if (!PurgeComm(h, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR))
  {
    return "PurgeComm";
  }
  if (!ClearCommError(h, nullptr, nullptr))
  {
    return "ClearCommError";
  }
  if (!GetCommTimeouts(h, &timeouts))
  {
    return "GetCommTimeouts";
  }
  // A read returns at once with what is queued (uartPortWait sleeps until
  // a byte comes). A write returns after 50 ms with what the port took, so
  // a device that stops reading cannot hold the tool: the driver's write
  // loop bounds the whole packet (1 s plus twice its line time) and notices
  // an interrupt between the pieces.
  timeouts.ReadIntervalTimeout         = MAXDWORD;
  timeouts.ReadTotalTimeoutMultiplier  = 0;
  timeouts.ReadTotalTimeoutConstant    = 0;
  timeouts.WriteTotalTimeoutMultiplier = 0;
  timeouts.WriteTotalTimeoutConstant   = 50;
  if (!SetCommTimeouts(h, &timeouts))
  {
    return "SetCommTimeouts";
  }
  return nullptr;
}

bool uartPortOpen(uart_handle_t *p_handle, const char *p_path, uint32_t baud, uart_port_err_t *p_err)
{
  DCB dcb;

  // Share mode 0 makes the open exclusive: a port another program holds
  // fails with access denied.
  HANDLE h = CreateFileA(p_path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE)
  {
    DWORD           err = GetLastError();
    uart_port_res_t res = UART_PORT_ERR_OPEN;
    if (err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION)
    {
      res = UART_PORT_ERR_BUSY;
    }
    else if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)
    {
      res = UART_PORT_ERR_MISSING;
    }
    return uartPortFail(p_err, res, "CreateFileA", err);
  }

  memset(&dcb, 0, sizeof(dcb));
  dcb.DCBlength = sizeof(dcb);
  if (!GetCommState(h, &dcb))
  {
    DWORD err = GetLastError();
    CloseHandle(h);
    return uartPortFail(p_err, UART_PORT_ERR_GET_STATE, "GetCommState", err);
  }
  // Some drivers (and Wine, where it hangs up a real line) take a rate of 0
  // without complaint; refuse it as a bad parameter, as most ports do.
  if (baud == 0)
  {
    CloseHandle(h);
    return uartPortFail(p_err, UART_PORT_ERR_SET_STATE, "SetCommState", ERROR_INVALID_PARAMETER);
  }
  uartPortSave(h, &dcb);
  uartPortSetDcb(&dcb, baud);
  if (!SetCommState(h, &dcb))
  {
    DWORD err = GetLastError();
    uartPortClose((uart_handle_t)h);
    return uartPortFail(p_err, UART_PORT_ERR_SET_STATE, "SetCommState", err);
  }

  const char *p_call = uartPortSetup(h);
  if (p_call == nullptr && !uartPortIoOpen(h))
  {
    p_call = "CreateEvent";
  }
  if (p_call != nullptr)
  {
    DWORD err = GetLastError();
    uartPortClose((uart_handle_t)h);
    return uartPortFail(p_err, UART_PORT_ERR_SETUP, p_call, err);
  }

  // Ports without modem lines refuse these; the results are not looked at.
  EscapeCommFunction(h, SETRTS);
  EscapeCommFunction(h, SETDTR);

  *p_handle  = (uart_handle_t)h;
  p_err->res = UART_PORT_OK;
  return true;
}

// The port's line functions set one line a call: DTR first, then RTS.
int uartPortSetLines(uart_handle_t handle, bool dtr, bool rts)
{
  HANDLE h = uartPortHandle(handle);

  if (!EscapeCommFunction(h, dtr ? SETDTR : CLRDTR) || !EscapeCommFunction(h, rts ? SETRTS : CLRRTS))
  {
    return (int)GetLastError();
  }
  return 0;
}

void uartPortClose(uart_handle_t handle)
{
  uartPortIoClose(uartPortHandle(handle));
  uartPortRestore(uartPortHandle(handle));
  CloseHandle(uartPortHandle(handle));
}

// Reads return at once with what is queued (the port's time-outs);
// uartPortWait does the waiting.
int32_t uartPortRead(uart_handle_t handle, uint8_t *p_data, uint32_t length)
{
  DWORD got = 0;

  if (!uartPortIoRun(uartPortHandle(handle), false, p_data, length, &got))
  {
    return -1;
  }
  return (int32_t)got;
}

// Ends a wait on the port's events still in progress: a new mask completes it.
static void uartPortWaitEnd(HANDLE h, OVERLAPPED *p_ov)
{
  DWORD n;

  SetCommMask(h, EV_RXCHAR);
  GetOverlappedResult(h, p_ov, &n, TRUE);
}

bool uartPortWait(uart_handle_t handle, uint32_t wait_us)
{
  HANDLE          h        = uartPortHandle(handle);
  HANDLE          abort_ev = (HANDLE)bspAbortHandle();
  uart_port_io_t *p_io     = uartPortIoOf(h);
  OVERLAPPED      ov;
  DWORD           mask = 0;
  COMSTAT         stat;

  // A port whose state cannot be read has gone: the read that follows tells.
  if (!ClearCommError(h, nullptr, &stat) || stat.cbInQue > 0 || p_io == nullptr)
  {
    return true;
  }
  memset(&ov, 0, sizeof(ov));
  ov.hEvent = p_io->ev_wait;
  if (WaitCommEvent(h, &mask, &ov))
  {
    return true;
  }
  if (GetLastError() != ERROR_IO_PENDING)
  {
    return true;
  }
  // A byte that came before the wait was armed raises no event.
  if (uartPortPending(handle) > 0)
  {
    uartPortWaitEnd(h, &ov);
    return true;
  }
  HANDLE handles[2] = {p_io->ev_wait, abort_ev};
  DWORD  ms         = (DWORD)(wait_us / 1000U + (wait_us % 1000U != 0 ? 1U : 0U));
  DWORD  ret        = WaitForMultipleObjects(abort_ev != nullptr ? 2 : 1, handles, FALSE, ms);
  if (ret == WAIT_OBJECT_0)
  {
    GetOverlappedResult(h, &ov, &mask, FALSE);
    return true;
  }
  uartPortWaitEnd(h, &ov);
  return uartPortPending(handle) > 0;
}

// The port's write time-out (50 ms) ends a piece, not the write: a piece the
// line did not finish in time fails with ERROR_SEM_TIMEOUT (some drivers)
// or comes back short, and either way counts what was taken, so the
// driver's write loop goes on until its own bound (which the interrupt can
// cut short between pieces). wait_ms is that bound's slice, which the
// port's constant time-out already matches.
int32_t uartPortWrite(uart_handle_t handle, const uint8_t *p_data, uint32_t length, uint32_t wait_ms)
{
  DWORD sent = 0;

  (void)wait_ms;
  if (!uartPortIoRun(uartPortHandle(handle), true, (void *)p_data, length, &sent))
  {
    DWORD err = GetLastError();
    if (err == ERROR_SEM_TIMEOUT || err == ERROR_TIMEOUT)
    {
      return (int32_t)sent;
    }
    return -1;
  }
  return (int32_t)sent;
}

uint32_t uartPortDiscard(uart_handle_t handle)
{
  HANDLE  h = uartPortHandle(handle);
  COMSTAT stat;
  uint8_t buf[256];
  DWORD   got = 0;

  // The purge empties the driver's queue; bytes the line delivered since
  // are read off here, and only when some are queued, so this never waits.
  PurgeComm(h, PURGE_RXCLEAR);
  if (!ClearCommError(h, nullptr, &stat) || stat.cbInQue == 0)
  {
    return 0;
  }
  DWORD want = stat.cbInQue < sizeof(buf) ? stat.cbInQue : (DWORD)sizeof(buf);
  if (!uartPortIoRun(h, false, buf, want, &got))
  {
    return 0;
  }
  return (uint32_t)got;
}

uint32_t uartPortPending(uart_handle_t handle)
{
  COMSTAT stat;

  if (!ClearCommError(uartPortHandle(handle), nullptr, &stat))
  {
    return 0;
  }
  return (uint32_t)stat.cbInQue;
}

bool uartPortAccessHint(const char *p_path, char *p_hint, size_t size)
{
  // A COM port refuses a second opener, not a user: that is told as busy.
  (void)p_path;
  (void)p_hint;
  (void)size;
  return false;
}

const char *uartPortErrorText(int err)
{
  static char text[256];

  DWORD len = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, (DWORD)err,
                             0, text, sizeof(text), nullptr);
  // The system's text ends in a line break; the caller adds its own.
  while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r' || text[len - 1] == ' '))
  {
    text[--len] = 0;
  }
  if (len == 0)
  {
    snprintf(text, sizeof(text), "error %d", err);
  }
  return text;
}
