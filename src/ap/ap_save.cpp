#include "ap_save.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "ap_file.h"
#include "ap_file_port.h"
#include "ap_save_port.h"

static std::string apSaveTmpPath(const char *p_path)
{
  return std::string(p_path) + ".tmp-" + std::to_string(apSavePortPid());
}

// The temporary file, created anew or emptied; never anything but a
// regular file (a link planted at its name is not followed).
static FILE *apSaveCreateTmp(const std::string &tmp)
{
  ap_path_kind_t kind;
  FILE          *fp = apFilePortCreate(tmp.c_str(), &kind);

  if (fp == nullptr && kind != AP_PATH_ERROR)
  {
    errno = EEXIST;  // something that is no file holds the temporary name
  }
  return fp;
}

bool apSaveCheck(const char *p_opt, const char *p_path)
{
  std::string tmp;
  FILE       *fp;

  if (p_path[0] == 0)
  {
    fprintf(stderr, "%s %s: cannot be created: no file name\n", p_opt, p_path);
    return false;
  }
  // The file is renamed into place: a device, FIFO, socket or link there
  // would be replaced by it, not written to.
  if (!apFileCheckTarget(p_opt, p_path))
  {
    return false;
  }
  // Written at the end of the run: a folder that does not take it must stop
  // the run before anything reaches the device.
  tmp = apSaveTmpPath(p_path);
  fp  = apSaveCreateTmp(tmp);
  if (fp == nullptr)
  {
    fprintf(stderr, "%s %s: cannot be created: %s\n", p_opt, p_path, strerror(errno));
    return false;
  }
  fclose(fp);
  remove(tmp.c_str());
  return true;
}

bool apSaveFile(const char *p_path, const void *p_data, size_t length)
{
  std::string tmp = apSaveTmpPath(p_path);
  FILE       *fp;
  bool        ok;
  int         err;

  // Looked at again: what was a file at the start may have been replaced
  // by something the rename must not take the place of.
  ap_path_kind_t kind = apFilePortKind(p_path);
  if (kind != AP_PATH_MISSING && kind != AP_PATH_REGULAR)
  {
    errno = kind == AP_PATH_ERROR ? errno : EEXIST;
    return false;
  }
  fp = apSaveCreateTmp(tmp);
  if (fp == nullptr)
  {
    return false;
  }
  ok = length == 0 || fwrite(p_data, 1, length, fp) == length;
  ok = apSavePortSync(fp) && ok;
  ok = fclose(fp) == 0 && ok;
  if (ok && apSavePortReplace(tmp.c_str(), p_path))
  {
    return true;
  }
  err = errno;
  remove(tmp.c_str());
  errno = err;
  return false;
}
