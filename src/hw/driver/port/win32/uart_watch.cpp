// Ports that come and go, told by the system's device notifications
// (CM_Register_Notification, Windows 8 and later, for the COM port and USB
// device interfaces): a callback on the system's thread sets an event the
// caller's wait watches. Looked up at run time, so the tool still starts
// where the call is missing (Windows 7, Wine without it); the caller then
// lists the ports every UART_WATCH_LIST_MS.
#include <windows.h>

#include <initguid.h>  // before the GUIDs: defines them here
#include <cfgmgr32.h>
#include <usbiodef.h>
#include <winioctl.h>

#include "uart_list.h"

// The call's records as Windows 8 defines them (CM_NOTIFY_FILTER and
// HCMNOTIFICATION): cfgmgr32.h shows them only to builds for Windows 8 and
// later, and this one runs on Windows 7 too.
typedef HANDLE uart_watch_note_t;

#define UART_WATCH_FILTER_INTERFACE 0  // CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE

typedef struct
{
  DWORD cbSize;
  DWORD Flags;
  DWORD FilterType;
  DWORD Reserved;
  union
  {
    struct
    {
      GUID ClassGuid;
    } DeviceInterface;
    struct
    {
      HANDLE hTarget;
    } DeviceHandle;
    struct
    {
      WCHAR InstanceId[MAX_DEVICE_ID_LEN];
    } DeviceInstance;
  } u;
} uart_watch_filter_t;

typedef DWORD(CALLBACK *uart_watch_cb_t)(uart_watch_note_t, PVOID, DWORD, PVOID, DWORD);
typedef CONFIGRET(WINAPI *uart_watch_reg_t)(uart_watch_filter_t *, PVOID, uart_watch_cb_t, uart_watch_note_t *);
typedef CONFIGRET(WINAPI *uart_watch_unreg_t)(uart_watch_note_t);

typedef struct
{
  HANDLE             event;  // manual-reset: set by a notification, reset when taken
  uart_watch_note_t  notes[2];
  uart_watch_unreg_t unregister;
} uart_watch_t;

static uart_watch_t uart_watch = {};

static DWORD CALLBACK uartWatchNoted(uart_watch_note_t note, PVOID p_ctx, DWORD action, PVOID p_data, DWORD size)
{
  (void)note;
  (void)p_ctx;
  (void)action;
  (void)p_data;
  (void)size;
  SetEvent(uart_watch.event);
  return ERROR_SUCCESS;
}

bool uartWatchOpen(std::string *p_why)
{
  HMODULE          lib       = LoadLibraryA("cfgmgr32.dll");
  uart_watch_reg_t reg       = lib != nullptr ? (uart_watch_reg_t)(void *)GetProcAddress(lib, "CM_Register_Notification")
                                              : nullptr;
  const GUID      *classes[] = {&GUID_DEVINTERFACE_COMPORT, &GUID_DEVINTERFACE_USB_DEVICE};

  uartWatchClose();
  uart_watch.unregister =
    lib != nullptr ? (uart_watch_unreg_t)(void *)GetProcAddress(lib, "CM_Unregister_Notification") : nullptr;
  if (reg == nullptr || uart_watch.unregister == nullptr)
  {
    *p_why = "the system has no CM_Register_Notification";
    return false;
  }
  uart_watch.event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  for (int i = 0; i < 2 && uart_watch.event != nullptr; i++)
  {
    uart_watch_filter_t filter = {};

    filter.cbSize                      = sizeof(filter);
    filter.FilterType                  = UART_WATCH_FILTER_INTERFACE;
    filter.u.DeviceInterface.ClassGuid = *classes[i];
    if (reg(&filter, nullptr, uartWatchNoted, &uart_watch.notes[i]) != CR_SUCCESS)
    {
      *p_why = "CM_Register_Notification failed";
      uartWatchClose();
      return false;
    }
  }
  if (uart_watch.event == nullptr)
  {
    *p_why = "CreateEvent failed";
    return false;
  }
  return true;
}

intptr_t uartWatchHandle(void)
{
  return uart_watch.event != nullptr ? (intptr_t)uart_watch.event : -1;
}

bool uartWatchTake(std::vector<std::string> *p_gone)
{
  (void)p_gone;  // the notifications name interfaces, not COM names: the list tells
  if (uart_watch.event == nullptr)
  {
    return true;
  }
  bool changed = WaitForSingleObject(uart_watch.event, 0) == WAIT_OBJECT_0;
  ResetEvent(uart_watch.event);
  return changed;
}

void uartWatchClose(void)
{
  for (uart_watch_note_t &note : uart_watch.notes)
  {
    if (note != nullptr && uart_watch.unregister != nullptr)
    {
      uart_watch.unregister(note);  // waits for a callback under way
    }
    note = nullptr;
  }
  if (uart_watch.event != nullptr)
  {
    CloseHandle(uart_watch.event);
  }
  uart_watch.event = nullptr;
}
