#include "ap_ledger_port.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

intptr_t apLedgerPortOpen(const char *p_path, bool is_write, ap_path_kind_t *p_kind)
{
  struct stat st;
  int         flags = is_write ? (O_RDWR | O_APPEND | O_CREAT) : O_RDONLY;
  int         fd;

  // Told first, so a device is never opened; O_NOFOLLOW and O_NONBLOCK keep
  // a link or a FIFO put there meanwhile from being followed or waited on.
  *p_kind = apFilePortKind(p_path);
  if (*p_kind != AP_PATH_REGULAR && (*p_kind != AP_PATH_MISSING || !is_write))
  {
    if (*p_kind == AP_PATH_MISSING)
    {
      *p_kind = AP_PATH_ERROR;
      errno   = ENOENT;
    }
    return -1;
  }
  fd = open(p_path, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0)
  {
    int err = errno;
    *p_kind = err == ELOOP ? AP_PATH_LINK : AP_PATH_ERROR;
    errno   = err;
    return -1;
  }
  if (fstat(fd, &st) != 0)
  {
    int err = errno;
    close(fd);
    *p_kind = AP_PATH_ERROR;
    errno   = err;
    return -1;
  }
  if (!S_ISREG(st.st_mode))
  {
    close(fd);
    *p_kind = S_ISFIFO(st.st_mode) ? AP_PATH_FIFO
                                   : (S_ISDIR(st.st_mode) ? AP_PATH_FOLDER
                                                          : (S_ISSOCK(st.st_mode) ? AP_PATH_SOCKET : AP_PATH_DEVICE));
    return -1;
  }
  *p_kind = AP_PATH_REGULAR;
  return fd;
}

bool apLedgerPortLock(intptr_t handle, bool is_exclusive, bool *p_busy)
{
  int ret;

  do
  {
    ret = flock((int)handle, (is_exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
  } while (ret != 0 && errno == EINTR);
  *p_busy = ret != 0 && errno == EWOULDBLOCK;
  return ret == 0;
}

void apLedgerPortUnlock(intptr_t handle)
{
  flock((int)handle, LOCK_UN);
}

bool apLedgerPortSize(intptr_t handle, uint64_t *p_size)
{
  struct stat st;

  if (fstat((int)handle, &st) != 0)
  {
    return false;
  }
  *p_size = (uint64_t)st.st_size;
  return true;
}

bool apLedgerPortReadAt(intptr_t handle, uint64_t offset, void *p_buf, size_t length, size_t *p_got)
{
  ssize_t got;

  do
  {
    got = pread((int)handle, p_buf, length, (off_t)offset);
  } while (got < 0 && errno == EINTR);
  *p_got = got > 0 ? (size_t)got : 0;
  return got >= 0;
}

bool apLedgerPortAppend(intptr_t handle, const void *p_data, size_t length, size_t *p_written)
{
  ssize_t put;

  // One write: O_APPEND puts it at the end, whoever else appends; a second
  // write for a rest could land after another run's line.
  do
  {
    put = write((int)handle, p_data, length);
  } while (put < 0 && errno == EINTR);
  *p_written = put > 0 ? (size_t)put : 0;
  if (put >= 0 && (size_t)put < length)
  {
    errno = ENOSPC;  // what a short write to a regular file means
  }
  return put >= 0 && (size_t)put == length;
}

bool apLedgerPortSync(intptr_t handle)
{
  return fsync((int)handle) == 0;
}

bool apLedgerPortTruncate(intptr_t handle, uint64_t size)
{
  return ftruncate((int)handle, (off_t)size) == 0;
}

void apLedgerPortClose(intptr_t handle)
{
  close((int)handle);
}

std::string apLedgerPortHost(void)
{
  char name[HOST_NAME_MAX + 1] = "";

  if (gethostname(name, sizeof(name) - 1) != 0)
  {
    return "";
  }
  name[sizeof(name) - 1] = 0;
  return name;
}
