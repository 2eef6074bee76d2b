#include "ap_file_port.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <string.h>
#include <sys/stat.h>

#include <windows.h>

FILE *apFilePortOpen(const char *p_path, ap_file_res_t *p_res)
{
  // Opening a pipe, a console or a COM port by name does not wait here; what
  // they are shows in the handle's type afterwards.
  FILE       *fp = fopen(p_path, "rb");
  struct stat st;

  if (fp == nullptr)
  {
    // The C runtime refuses a folder as "Permission denied".
    int err = errno;
    *p_res  = AP_FILE_ERR_OPEN;
    errno   = (stat(p_path, &st) == 0 && (st.st_mode & S_IFMT) == S_IFDIR) ? EISDIR : err;
    return nullptr;
  }
  if (fstat(_fileno(fp), &st) != 0)
  {
    int err = errno;
    fclose(fp);
    errno  = err;
    *p_res = AP_FILE_ERR_OPEN;
    return nullptr;
  }
  if ((st.st_mode & S_IFMT) != S_IFREG)
  {
    fclose(fp);
    *p_res = (st.st_mode & S_IFMT) == S_IFDIR ? AP_FILE_ERR_OPEN : AP_FILE_ERR_NOT_REGULAR;
    errno  = (st.st_mode & S_IFMT) == S_IFDIR ? EISDIR : EINVAL;
    return nullptr;
  }
  *p_res = AP_FILE_OK;
  return fp;
}

static int apFilePortErrno(DWORD err)
{
  switch (err)
  {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_SHARING_VIOLATION:
      return EBUSY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    default:
      return EIO;
  }
}

// \\.\NAME is the device namespace; CON, NUL, COM1, LPT1 ... name devices in
// every folder, whatever extension follows. Told by name, so a COM port is
// never opened to find out.
static bool apFilePortIsDeviceName(const char *p_path)
{
  const char *p_base = p_path;
  char        head[8];
  size_t      len = 0;

  if (strncmp(p_path, "\\\\.\\", 4) == 0)
  {
    return true;
  }
  for (const char *p = p_path; *p != 0; p++)
  {
    p_base = (*p == '\\' || *p == '/' || *p == ':') ? p + 1 : p_base;
  }
  while (p_base[len] != 0 && p_base[len] != '.' && len < sizeof(head) - 1)
  {
    head[len] = (char)toupper((unsigned char)p_base[len]);
    len++;
  }
  head[len] = 0;
  if (strcmp(head, "CON") == 0 || strcmp(head, "PRN") == 0 || strcmp(head, "AUX") == 0 || strcmp(head, "NUL") == 0 ||
      strcmp(head, "CONIN$") == 0 || strcmp(head, "CONOUT$") == 0)
  {
    return true;
  }
  return len == 4 && (strncmp(head, "COM", 3) == 0 || strncmp(head, "LPT", 3) == 0) && isdigit((unsigned char)head[3]);
}

static ap_path_kind_t apFilePortKindOf(HANDLE h)
{
  switch (GetFileType(h))
  {
    case FILE_TYPE_DISK:
      return AP_PATH_REGULAR;
    case FILE_TYPE_PIPE:
      return AP_PATH_FIFO;
    default:
      return AP_PATH_DEVICE;
  }
}

ap_path_kind_t apFilePortKind(const char *p_path)
{
  DWORD attr;

  if (apFilePortIsDeviceName(p_path))
  {
    return AP_PATH_DEVICE;
  }
  attr = GetFileAttributesA(p_path);
  if (attr == INVALID_FILE_ATTRIBUTES)
  {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)
    {
      return AP_PATH_MISSING;
    }
    errno = apFilePortErrno(err);
    return AP_PATH_ERROR;
  }
  if ((attr & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
  {
    return AP_PATH_LINK;
  }
  return (attr & FILE_ATTRIBUTE_DIRECTORY) != 0 ? AP_PATH_FOLDER : AP_PATH_REGULAR;
}

FILE *apFilePortCreate(const char *p_path, ap_path_kind_t *p_kind)
{
  HANDLE h;
  int    fd;
  FILE  *fp;

  *p_kind = apFilePortKind(p_path);
  if (*p_kind != AP_PATH_MISSING && *p_kind != AP_PATH_REGULAR)
  {
    return nullptr;
  }
  // The path may change between the look and the open: a reparse point put
  // there is opened as itself, not followed, and the handle's type is told
  // before a byte is written.
  h = CreateFileA(p_path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE)
  {
    errno   = apFilePortErrno(GetLastError());
    *p_kind = AP_PATH_ERROR;
    return nullptr;
  }
  if ((*p_kind = apFilePortKindOf(h)) != AP_PATH_REGULAR)
  {
    CloseHandle(h);
    return nullptr;
  }
  if (!SetEndOfFile(h))
  {
    errno = apFilePortErrno(GetLastError());
    CloseHandle(h);
    *p_kind = AP_PATH_ERROR;
    return nullptr;
  }
  fd = _open_osfhandle((intptr_t)h, _O_WRONLY | _O_BINARY);
  if (fd < 0)
  {
    CloseHandle(h);
    *p_kind = AP_PATH_ERROR;
    return nullptr;
  }
  fp = _fdopen(fd, "wb");
  if (fp == nullptr)
  {
    _close(fd);
    *p_kind = AP_PATH_ERROR;
  }
  return fp;
}

bool apFilePortCreateNew(const char *p_path)
{
  HANDLE h = CreateFileA(p_path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);

  if (h == INVALID_HANDLE_VALUE)
  {
    errno = apFilePortErrno(GetLastError());
    return false;
  }
  CloseHandle(h);
  return true;
}
