#include "ap_file_port.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

FILE *apFilePortOpen(const char *p_path, ap_file_res_t *p_res)
{
  // O_NONBLOCK: the open of a FIFO would otherwise wait for a writer, and
  // O_NOCTTY keeps a terminal named here from becoming the controlling one.
  int fd = open(p_path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat st;

  if (fd < 0)
  {
    *p_res = AP_FILE_ERR_OPEN;
    return nullptr;
  }
  if (fstat(fd, &st) != 0)
  {
    int err = errno;
    close(fd);
    errno = err;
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
    int err = errno;
    close(fd);
    errno = err;
    *p_res = AP_FILE_ERR_OPEN;
    return nullptr;
  }
  *p_res = AP_FILE_OK;
  return fp;
}
