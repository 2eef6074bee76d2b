#include "ap_file_port.h"

#include <sys/stat.h>

FILE *apFilePortOpen(const char *p_path, ap_file_res_t *p_res)
{
  // Opening a pipe, a console or a COM port by name does not wait here; what
  // they are shows in the handle's type afterwards.
  FILE *fp = fopen(p_path, "rb");
  struct stat st;

  if (fp == nullptr)
  {
    *p_res = AP_FILE_ERR_OPEN;
    return nullptr;
  }
  if (fstat(_fileno(fp), &st) != 0)
  {
    fclose(fp);
    *p_res = AP_FILE_ERR_OPEN;
    return nullptr;
  }
  if ((st.st_mode & S_IFMT) != S_IFREG)
  {
    fclose(fp);
    *p_res = (st.st_mode & S_IFMT) == S_IFDIR ? AP_FILE_ERR_OPEN : AP_FILE_ERR_NOT_REGULAR;
    return nullptr;
  }
  *p_res = AP_FILE_OK;
  return fp;
}
