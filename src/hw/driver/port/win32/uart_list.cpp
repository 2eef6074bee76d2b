// Serial port listing for Windows: the names come from the registry's
// SERIALCOMM map, where every serial port driver enters the ports it runs;
// friendly names, services and hardware ids from the Ports device class.

#include "uart_list_win32.h"

#include <ctype.h>
#include <string.h>
#include <windows.h>

#include <initguid.h>  // before devguid.h: defines GUID_DEVCLASS_PORTS here
#include <devguid.h>
#include <setupapi.h>
#include <cfgmgr32.h>

#include <algorithm>
#include <map>

#include "uart_port.h"

#define UART_LIST_KEY L"HARDWARE\\DEVICEMAP\\SERIALCOMM"

// The longest name a registry value can have, and a generous port name.
#define UART_LIST_VALUE_MAX 16384
#define UART_LIST_DATA_MAX  1024

// Ancestors looked at for the USB device above a port.
#define UART_LIST_DEPTH_MAX 8

static std::string uartListUtf8(const wchar_t *p_text, size_t len)
{
  while (len > 0 && p_text[len - 1] == 0)
  {
    len--;
  }
  if (len == 0)
  {
    return "";
  }
  int size = WideCharToMultiByte(CP_UTF8, 0, p_text, (int)len, nullptr, 0, nullptr, nullptr);
  if (size <= 0)
  {
    return "";
  }
  std::string out((size_t)size, '\0');
  WideCharToMultiByte(CP_UTF8, 0, p_text, (int)len, &out[0], size, nullptr, nullptr);
  return out;
}

static bool uartListStartsWith(const std::string &text, const char *p_head)
{
  size_t len = strlen(p_head);

  return text.size() >= len && _strnicmp(text.c_str(), p_head, len) == 0;
}

// Four hex digits after key (any case), lower-cased; "" when absent.
static std::string uartListWinHex4(const std::string &id, const char *p_key)
{
  std::string upper = id;

  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return (char)toupper(c); });
  for (size_t at = upper.find(p_key); at != std::string::npos; at = upper.find(p_key, at + 1))
  {
    size_t      digits = at + strlen(p_key);
    std::string hex;

    while (hex.size() < 4 && digits + hex.size() < id.size() && isxdigit((unsigned char)id[digits + hex.size()]))
    {
      hex += (char)tolower((unsigned char)id[digits + hex.size()]);
    }
    if (hex.size() == 4)
    {
      return hex;
    }
  }
  return "";
}

std::string uartListWinVidPid(const std::string &id)
{
  std::string vid = uartListWinHex4(id, "VID_");
  std::string pid = uartListWinHex4(id, "PID_");

  return (vid.empty() || pid.empty()) ? "" : vid + ":" + pid;
}

bool uartListWinIsUsbDevice(const std::string &id)
{
  std::string upper = id;

  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return (char)toupper(c); });
  return uartListStartsWith(id, "USB\\") && upper.find("&MI_") == std::string::npos;
}

std::string uartListWinSerial(const std::string &id)
{
  size_t first = id.find('\\');
  size_t last  = id.rfind('\\');

  if (first == std::string::npos || last == first || last + 1 >= id.size())
  {
    return "";
  }
  std::string part = id.substr(last + 1);
  return part.find('&') == std::string::npos ? part : "";
}

// The names SERIALCOMM maps to, each once.
static bool uartListSerialComm(std::vector<std::string> *p_names, std::string *p_why)
{
  HKEY key;
  LONG res = RegOpenKeyExW(HKEY_LOCAL_MACHINE, UART_LIST_KEY, 0, KEY_QUERY_VALUE, &key);

  if (res == ERROR_FILE_NOT_FOUND)
  {
    return true;  // made by the first serial driver that starts: no port yet
  }
  if (res != ERROR_SUCCESS)
  {
    *p_why = std::string("HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM: ") + uartPortErrorText((int)res);
    return false;
  }

  std::vector<wchar_t> value(UART_LIST_VALUE_MAX);
  std::vector<wchar_t> data(UART_LIST_DATA_MAX);
  for (DWORD i = 0;; i++)
  {
    DWORD value_len = (DWORD)value.size();
    DWORD data_size = (DWORD)(data.size() * sizeof(wchar_t));
    DWORD type;

    res = RegEnumValueW(key, i, value.data(), &value_len, nullptr, &type, (BYTE *)data.data(), &data_size);
    if (res == ERROR_NO_MORE_ITEMS)
    {
      break;
    }
    if (res == ERROR_MORE_DATA || (res == ERROR_SUCCESS && type != REG_SZ))
    {
      continue;  // no port name
    }
    if (res != ERROR_SUCCESS)
    {
      *p_why = std::string("HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM: ") + uartPortErrorText((int)res);
      RegCloseKey(key);
      return false;
    }
    std::string name = uartListUtf8(data.data(), data_size / sizeof(wchar_t));
    if (!name.empty() && std::find(p_names->begin(), p_names->end(), name) == p_names->end())
    {
      p_names->push_back(name);
    }
  }
  RegCloseKey(key);
  return true;
}

// A text property of a device; "" when it has none. A multi-string gives
// its first string.
static std::string uartListProperty(HDEVINFO set, SP_DEVINFO_DATA *p_dev, DWORD prop)
{
  wchar_t buf[UART_LIST_DATA_MAX] = {0};
  DWORD   type;
  DWORD   size = 0;

  if (!SetupDiGetDeviceRegistryPropertyW(set, p_dev, prop, &type, (BYTE *)buf, sizeof(buf) - sizeof(wchar_t),
                                         &size) ||
      (type != REG_SZ && type != REG_MULTI_SZ))
  {
    return "";
  }
  return uartListUtf8(buf, wcsnlen(buf, size / sizeof(wchar_t)));
}

// The COM name the device's own key gives it.
static std::string uartListPortName(HDEVINFO set, SP_DEVINFO_DATA *p_dev)
{
  HKEY    key                     = SetupDiOpenDevRegKey(set, p_dev, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
  wchar_t buf[UART_LIST_DATA_MAX] = {0};
  DWORD   size                    = sizeof(buf) - sizeof(wchar_t);
  DWORD   type;

  if (key == INVALID_HANDLE_VALUE)
  {
    return "";
  }
  LONG res = RegQueryValueExW(key, L"PortName", nullptr, &type, (BYTE *)buf, &size);
  RegCloseKey(key);
  return (res == ERROR_SUCCESS && type == REG_SZ) ? uartListUtf8(buf, size / sizeof(wchar_t)) : "";
}

static std::string uartListInstanceId(DEVINST inst)
{
  wchar_t buf[MAX_DEVICE_ID_LEN + 1] = {0};

  return CM_Get_Device_IDW(inst, buf, MAX_DEVICE_ID_LEN, 0) == CR_SUCCESS ? uartListUtf8(buf, wcslen(buf)) : "";
}

// VID:PID (when the port's own ids lack it) and serial number from the USB
// device at or above the port: an adapter's port hangs below its USB
// device, or below one of the device's interfaces.
static void uartListUsbAncestor(DEVINST inst, uart_info_t *p_info)
{
  for (int depth = 0; depth < UART_LIST_DEPTH_MAX; depth++)
  {
    std::string id = uartListInstanceId(inst);

    if (p_info->vid_pid.empty())
    {
      p_info->vid_pid = uartListWinVidPid(id);
    }
    if (uartListWinIsUsbDevice(id))
    {
      p_info->serial = uartListWinSerial(id);
      return;
    }
    if (CM_Get_Parent(&inst, inst, 0) != CR_SUCCESS)
    {
      return;
    }
  }
}

// The location path of the port's own node, or of the first node above it
// that has one (an FTDI port's bus node has none; its USB device does):
// the first of its paths, "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)".
static std::string uartListLocation(DEVINST inst)
{
  for (int depth = 0; depth < UART_LIST_DEPTH_MAX; depth++)
  {
    wchar_t buf[UART_LIST_DATA_MAX] = {0};
    ULONG   size                    = sizeof(buf) - 2 * sizeof(wchar_t);
    ULONG   type                    = 0;

    if (CM_Get_DevNode_Registry_PropertyW(inst, CM_DRP_LOCATION_PATHS, &type, buf, &size, 0) == CR_SUCCESS &&
        (type == REG_MULTI_SZ || type == REG_SZ) && buf[0] != 0)
    {
      return uartListUtf8(buf, wcsnlen(buf, size / sizeof(wchar_t)));
    }
    if (CM_Get_Parent(&inst, inst, 0) != CR_SUCCESS)
    {
      return "";
    }
  }
  return "";
}

// Fills in what the Ports device class knows of the listed names.
static void uartListDetails(std::map<std::string, uart_info_t> *p_ports)
{
  HDEVINFO        set = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
  SP_DEVINFO_DATA dev;

  if (set == INVALID_HANDLE_VALUE)
  {
    return;  // names alone are still the list
  }
  dev.cbSize = sizeof(dev);
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &dev); i++)
  {
    auto port = p_ports->find(uartListPortName(set, &dev));
    if (port == p_ports->end())
    {
      continue;
    }
    uart_info_t *p_info = &port->second;

    p_info->driver  = uartListProperty(set, &dev, SPDRP_SERVICE);
    p_info->vendor  = uartListProperty(set, &dev, SPDRP_MFG);
    p_info->product = uartListProperty(set, &dev, SPDRP_FRIENDLYNAME);
    if (p_info->product.empty())
    {
      p_info->product = uartListProperty(set, &dev, SPDRP_DEVICEDESC);
    }
    p_info->vid_pid = uartListWinVidPid(uartListProperty(set, &dev, SPDRP_HARDWAREID));
    uartListUsbAncestor(dev.DevInst, p_info);
    if (!p_info->vid_pid.empty())
    {
      p_info->location = uartListLocation(dev.DevInst);
    }
  }
  SetupDiDestroyDeviceInfoList(set);
}

bool uartListPorts(std::vector<uart_info_t> *p_list, std::string *p_why)
{
  std::vector<std::string>           names;
  std::map<std::string, uart_info_t> ports;

  if (!uartListSerialComm(&names, p_why))
  {
    return false;
  }
  for (const std::string &name : names)
  {
    ports[name].name = name;
    ports[name].node = name;
  }
  if (!ports.empty())
  {
    uartListDetails(&ports);
  }
  for (auto &port : ports)
  {
    p_list->push_back(port.second);
  }
  return true;
}

std::string uartListKey(const std::string &path)
{
  std::string key = path;

  // "\\.\COM3", "COM3" and "com3" are one port.
  if (key.compare(0, 4, "\\\\.\\") == 0)
  {
    key = key.substr(4);
  }
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return (char)toupper(c); });
  return key;
}
