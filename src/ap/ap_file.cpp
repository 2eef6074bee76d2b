/*
 * Opens, creates and inspects files through the port layer, which decides what a path is, and
 * turns a refusal into a line on the error stream. The functions that measure a file open it
 * afresh on each call and close it before they return. The system's reason travels from the port
 * call to the message in errno, so no call that may change it belongs in between.
 */
#include "ap_file.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "ap_file_port.h"
#include "bsp.h"
#include "util.h"

// Lengths travel in 32-bit signed fields: 2 GiB and above cannot be sent.
#define AP_FILE_SIZE_MAX 0x7FFFFFFFLL

void apFileTellWhy(const char *file_name, int err)
{
  fprintf(stderr, "%s: %s\n", file_name, strerror(err));
}

FILE *apFileOpen(const char *file_name)
{
  ap_file_res_t res;
  FILE         *fp  = apFilePortOpen(file_name, &res);
  // Saved before fprintf, which may itself change errno, so that apFileTellWhy gets the reason the
  // open left.
  int           err = errno;

  if (res == AP_FILE_ERR_NOT_REGULAR)
  {
    fprintf(stderr, "Unable to open %s: not a regular file (pipes, terminals and devices are refused)\n", file_name);
  }
  else if (fp == nullptr)
  {
    fprintf(stderr, "Unable to open %s\n", file_name);
    apFileTellWhy(file_name, err);
  }
  return fp;
}

const char *apFileKindText(ap_path_kind_t kind)
{
  switch (kind)
  {
    case AP_PATH_FOLDER:
      return "a folder";
    case AP_PATH_LINK:
      return "a symbolic link";
    case AP_PATH_DEVICE:
      return "a device";
    case AP_PATH_FIFO:
      return "a FIFO";
    case AP_PATH_SOCKET:
      return "a socket";
    default:
      return "not a regular file";
  }
}

static void apFileRefuse(const char *p_opt, const char *p_path, ap_path_kind_t kind)
{
  if (kind == AP_PATH_ERROR)
  {
    fprintf(stderr, "%s %s: cannot be created: %s\n", p_opt, p_path, strerror(errno));
  }
  else
  {
    fprintf(stderr, "%s %s: not taken: %s (only a new file or an existing regular file is written)\n", p_opt,
            p_path, apFileKindText(kind));
  }
}

FILE *apFileCreate(const char *p_opt, const char *p_path)
{
  ap_path_kind_t kind;
  FILE          *fp = apFilePortCreate(p_path, &kind);

  if (fp == nullptr)
  {
    apFileRefuse(p_opt, p_path, kind);
  }
  return fp;
}

bool apFileCheckTarget(const char *p_opt, const char *p_path)
{
  ap_path_kind_t kind = apFilePortKind(p_path);

  if (kind == AP_PATH_MISSING || kind == AP_PATH_REGULAR)
  {
    return true;
  }
  apFileRefuse(p_opt, p_path, kind);
  return false;
}

int32_t getFileSize(const char *file_name)
{
  FILE     *fp = apFileOpen(file_name);
  long long length;

  if (fp == nullptr)
  {
    return -1;
  }
  fseeko(fp, 0, SEEK_END);
  length = (long long)ftello(fp);
  fclose(fp);

  // A failed ftello gives -1 and is turned away here along with the oversized files; 2147483647
  // bytes still pass and fit the cast below.
  if (length < 0 || length > AP_FILE_SIZE_MAX)
  {
    fprintf(stderr, "%s is %lld bytes: files of 2 GiB or more are not supported\n", file_name, length);
    return -1;
  }
  return (int32_t)length;
}

// The CRC has 16 bits, so the 0xFFFFFFFF of a failed open cannot be mistaken for one; an empty
// file gives 0.
uint32_t getFileCrc(const char *file_name)
{
  FILE    *fp = apFileOpen(file_name);
  uint8_t  buf[1024];
  uint16_t crc = 0;
  size_t   len;

  if (fp == nullptr)
  {
    return 0xFFFFFFFF;
  }
  // A large image takes a while: an interrupt ends the pass (the caller
  // looks at the request; the CRC is then of no use).
  while (!bspIsAborted() && (len = fread(buf, 1, sizeof(buf), fp)) > 0)
  {
    for (size_t i = 0; i < len; i++)
    {
      utilUpdateCrc(&crc, buf[i]);
    }
  }
  fclose(fp);
  return crc;
}

int32_t getFileVersion(const char *file_name, firm_ver_t *p_ver)
{
  FILE  *fp  = apFileOpen(file_name);
  size_t len = 0;

  if (fp == nullptr)
  {
    return -1;
  }
  // A short image leaves no stale bytes behind: it has no valid record.
  memset(p_ver, 0, sizeof(firm_ver_t));
  if (fseek(fp, FIRM_VER_OFFSET, SEEK_SET) == 0)
  {
    // A seek past the end can succeed, so a short file shows here as a count below
    // sizeof(firm_ver_t), which the caller has to compare before relying on the record.
    len = fread(p_ver, 1, sizeof(firm_ver_t), fp);
  }
  fclose(fp);
  return (int32_t)len;
}
