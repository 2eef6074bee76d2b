/*
 * Gives the ledger its file operations on Windows handles, which travel as intptr_t, with -1 for a
 * failed open. Opening judges the path by name first and the opened handle again afterwards, since
 * the path may change in between. Locking only settles whose turn it is: reading, appending and
 * truncating neither take nor check the lock, so callers must hold it themselves. Where errno is
 * set from a Windows error, apLedgerPortErrno does the translation, with EIO for codes it does not
 * list.
 */
#include "ap_ledger_port.h"

#include <errno.h>

#include <windows.h>

// Every run locks this one byte, far beyond any data: Windows' locks keep
// other handles from the bytes they cover, so the data itself stays
// readable and writable while the lock says whose turn it is.
#define AP_LEDGER_LOCK_LOW  0xFFFFFFFEUL
#define AP_LEDGER_LOCK_HIGH 0x7FFFFFFFUL

static int apLedgerPortErrno(DWORD err)
{
  switch (err)
  {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EBUSY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    default:
      return EIO;
  }
}

intptr_t apLedgerPortOpen(const char *p_path, bool is_write, ap_path_kind_t *p_kind)
{
  HANDLE h;

  *p_kind = apFilePortKind(p_path);
  // A missing file is fine only for writing, where OPEN_ALWAYS creates it; for reading it becomes
  // an error with ENOENT.
  if (*p_kind != AP_PATH_REGULAR && (*p_kind != AP_PATH_MISSING || !is_write))
  {
    if (*p_kind == AP_PATH_MISSING)
    {
      *p_kind = AP_PATH_ERROR;
      errno   = ENOENT;
    }
    return -1;
  }
  // A reparse point put there meanwhile is opened as itself, not followed.
  h = CreateFileA(p_path, GENERIC_READ | (is_write ? GENERIC_WRITE : 0),
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, is_write ? OPEN_ALWAYS : OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE)
  {
    errno   = apLedgerPortErrno(GetLastError());
    *p_kind = AP_PATH_ERROR;
    return -1;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
  {
    *p_kind = GetFileType(h) == FILE_TYPE_PIPE ? AP_PATH_FIFO : AP_PATH_DEVICE;
    *p_kind = GetFileType(h) == FILE_TYPE_DISK ? AP_PATH_LINK : *p_kind;
    CloseHandle(h);
    return -1;
  }
  *p_kind = AP_PATH_REGULAR;
  return (intptr_t)h;
}

bool apLedgerPortLock(intptr_t handle, bool is_exclusive, bool *p_busy)
{
  OVERLAPPED ov = {};

  // The two halves make offset 0x7FFFFFFFFFFFFFFE, so the one locked byte ends exactly at the
  // largest signed 64-bit value. Unlocking has to name the same range.
  ov.Offset     = AP_LEDGER_LOCK_LOW;
  ov.OffsetHigh = AP_LEDGER_LOCK_HIGH;
  *p_busy       = false;
  // Fails at once instead of waiting; p_busy tells a lock held elsewhere from a real error.
  if (!LockFileEx((HANDLE)handle, (is_exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                  &ov))
  {
    DWORD err = GetLastError();
    *p_busy   = err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING;
    errno     = apLedgerPortErrno(err);
    return false;
  }
  return true;
}

void apLedgerPortUnlock(intptr_t handle)
{
  OVERLAPPED ov = {};

  ov.Offset     = AP_LEDGER_LOCK_LOW;
  ov.OffsetHigh = AP_LEDGER_LOCK_HIGH;
  UnlockFileEx((HANDLE)handle, 0, 1, 0, &ov);
}

bool apLedgerPortSize(intptr_t handle, uint64_t *p_size)
{
  LARGE_INTEGER size;

  if (!GetFileSizeEx((HANDLE)handle, &size))
  {
    errno = apLedgerPortErrno(GetLastError());
    return false;
  }
  *p_size = (uint64_t)size.QuadPart;
  return true;
}

bool apLedgerPortReadAt(intptr_t handle, uint64_t offset, void *p_buf, size_t length, size_t *p_got)
{
  OVERLAPPED ov  = {};
  DWORD      got = 0;

  // The offset is split into halves: 0x100000005 gives 5 low and 1 high.
  ov.Offset     = (DWORD)(offset & 0xFFFFFFFFu);
  ov.OffsetHigh = (DWORD)(offset >> 32);
  *p_got        = 0;
  // The count is a DWORD, so one call reads at most 1 GiB and a caller wanting more must go on
  // from p_got.
  if (!ReadFile((HANDLE)handle, p_buf, length > 0x40000000 ? 0x40000000 : (DWORD)length, &got, &ov))
  {
    DWORD err = GetLastError();
    // With an explicit offset, reading at or past the end reports this error; it becomes success
    // with 0 bytes, as pread does.
    if (err == ERROR_HANDLE_EOF)
    {
      return true;
    }
    errno = apLedgerPortErrno(err);
    return false;
  }
  *p_got = got;
  return true;
}

bool apLedgerPortAppend(intptr_t handle, const void *p_data, size_t length, size_t *p_written)
{
  OVERLAPPED ov  = {};
  DWORD      put = 0;

  // Both offsets all ones: the write goes to the file's end, in one step
  // whoever else appends.
  ov.Offset     = 0xFFFFFFFFUL;
  ov.OffsetHigh = 0xFFFFFFFFUL;
  *p_written    = 0;
  // Too long a block is refused, not split, because another run's data could land between two
  // writes. The test comes before the cast to DWORD, which could cut the length.
  if (length > 0x40000000 || !WriteFile((HANDLE)handle, p_data, (DWORD)length, &put, &ov))
  {
    errno = length > 0x40000000 ? EFBIG : apLedgerPortErrno(GetLastError());
    return false;
  }
  *p_written = put;
  if (put < length)
  {
    errno = ENOSPC;
    return false;
  }
  return true;
}

bool apLedgerPortSync(intptr_t handle)
{
  if (!FlushFileBuffers((HANDLE)handle))
  {
    errno = apLedgerPortErrno(GetLastError());
    return false;
  }
  return true;
}

bool apLedgerPortTruncate(intptr_t handle, uint64_t size)
{
  FILE_END_OF_FILE_INFO eof;

  eof.EndOfFile.QuadPart = (LONGLONG)size;
  return SetFileInformationByHandle((HANDLE)handle, FileEndOfFileInfo, &eof, sizeof(eof)) != 0;
}

void apLedgerPortClose(intptr_t handle)
{
  CloseHandle((HANDLE)handle);
}

std::string apLedgerPortHost(void)
{
  char  name[256] = "";
  DWORD len       = sizeof(name);

  if (!GetComputerNameExA(ComputerNameDnsHostname, name, &len))
  {
    // The failed call may have changed len, so it is set back to the buffer's size.
    len = sizeof(name);
    if (!GetComputerNameA(name, &len))
    {
      return "";
    }
  }
  return std::string(name, len);
}
