#include "ap_file_port.h"

#include <errno.h>
#include <sys/stat.h>

FILE *apFilePortOpen(const char *p_path, ap_file_res_t *p_res)
{
  // Opening a pipe, a console or a COM port by name does not wait here; what
  // they are shows in the handle's type afterwards.
  FILE *fp = fopen(p_path, "rb");
  struct stat st;

  if (fp == nullptr)
  {
    // The C runtime refuses a folder as "Permission denied".
    int err = errno;
    *p_res = AP_FILE_ERR_OPEN;
    errno  = (stat(p_path, &st) == 0 && (st.st_mode & S_IFMT) == S_IFDIR) ? EISDIR : err;
    return nullptr;
  }
  if (fstat(_fileno(fp), &st) != 0)
  {
    int err = errno;
    fclose(fp);
    errno = err;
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
