#include "ap_file_port.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Closes fd without losing the errno the caller is about to report.
static void apFilePortDrop(int fd)
{
  int err = errno;

  close(fd);
  errno = err;
}

FILE *apFilePortOpen(const char *p_path, ap_file_res_t *p_res)
{
  // O_NONBLOCK: the open of a FIFO would otherwise wait for a writer, and
  // O_NOCTTY keeps a terminal named here from becoming the controlling one.
  int         fd = open(p_path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat st;

  if (fd < 0)
  {
    *p_res = AP_FILE_ERR_OPEN;
    return nullptr;
  }
  if (fstat(fd, &st) != 0)
  {
    apFilePortDrop(fd);
    *p_res = AP_FILE_ERR_OPEN;
    return nullptr;
  }
  if (!S_ISREG(st.st_mode))
  {
    // A directory is simply no file to open, as on other systems.
    close(fd);
    *p_res = S_ISDIR(st.st_mode) ? AP_FILE_ERR_OPEN : AP_FILE_ERR_NOT_REGULAR;
    errno  = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return nullptr;
  }
  // Reads of a regular file never wait: back to blocking mode for stdio.
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0)
  {
    (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  FILE *fp = fdopen(fd, "rb");
  if (fp == nullptr)
  {
    apFilePortDrop(fd);
    *p_res = AP_FILE_ERR_OPEN;
    return nullptr;
  }
  *p_res = AP_FILE_OK;
  return fp;
}

static ap_path_kind_t apFilePortKindOf(mode_t mode)
{
  if (S_ISREG(mode))
  {
    return AP_PATH_REGULAR;
  }
  if (S_ISDIR(mode))
  {
    return AP_PATH_FOLDER;
  }
  if (S_ISLNK(mode))
  {
    return AP_PATH_LINK;
  }
  if (S_ISFIFO(mode))
  {
    return AP_PATH_FIFO;
  }
  if (S_ISSOCK(mode))
  {
    return AP_PATH_SOCKET;
  }
  return AP_PATH_DEVICE;
}

ap_path_kind_t apFilePortKind(const char *p_path)
{
  struct stat st;

  if (lstat(p_path, &st) != 0)
  {
    return errno == ENOENT ? AP_PATH_MISSING : AP_PATH_ERROR;
  }
  return apFilePortKindOf(st.st_mode);
}

FILE *apFilePortCreate(const char *p_path, ap_path_kind_t *p_kind)
{
  struct stat st;
  int         fd;

  // Told first, so a device (a serial port's modem lines) is never opened.
  *p_kind = apFilePortKind(p_path);
  if (*p_kind != AP_PATH_MISSING && *p_kind != AP_PATH_REGULAR)
  {
    return nullptr;
  }
  // The path may change between the look and the open: O_NOFOLLOW and
  // O_NONBLOCK keep a link or a FIFO put there meanwhile from being followed
  // or waited on, and fstat tells what was opened before a byte is written.
  fd = open(p_path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0)
  {
    int err = errno;
    *p_kind = err == ELOOP ? AP_PATH_LINK : AP_PATH_ERROR;
    errno   = err;
    return nullptr;
  }
  if (fstat(fd, &st) != 0)
  {
    apFilePortDrop(fd);
    *p_kind = AP_PATH_ERROR;
    return nullptr;
  }
  if (!S_ISREG(st.st_mode))
  {
    *p_kind = apFilePortKindOf(st.st_mode);
    close(fd);
    return nullptr;
  }
  int   flags = fcntl(fd, F_GETFL);
  FILE *fp    = nullptr;
  if (ftruncate(fd, 0) != 0 || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
      (fp = fdopen(fd, "wb")) == nullptr)
  {
    apFilePortDrop(fd);
    *p_kind = AP_PATH_ERROR;
    return nullptr;
  }
  *p_kind = AP_PATH_REGULAR;
  return fp;
}

bool apFilePortCreateNew(const char *p_path)
{
  int fd = open(p_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);

  if (fd < 0)
  {
    return false;
  }
  close(fd);
  return true;
}
