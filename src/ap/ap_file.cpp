#include "ap.h"

#include <stdio.h>
#include <string.h>

#include "util.h"

// Lengths travel in 32-bit signed fields: 2 GiB and above cannot be sent.
#define AP_FILE_SIZE_MAX 0x7FFFFFFFLL

// Opens for binary reading; a directory opens on some systems but cannot be
// read, so it is refused here like a missing file.
static FILE *apFileOpen(const char *file_name)
{
  FILE *fp = fopen(file_name, "rb");

  if (fp != nullptr)
  {
    (void)fgetc(fp);
    if (ferror(fp))
    {
      fclose(fp);
      fp = nullptr;
    }
    else
    {
      rewind(fp);
    }
  }
  if (fp == nullptr)
  {
    fprintf(stderr, "Unable to open %s\n", file_name);
  }
  return fp;
}

int32_t getFileSize(char *file_name)
{
  FILE *fp = apFileOpen(file_name);
  long long length;

  if (fp == nullptr)
  {
    return -1;
  }
  fseeko(fp, 0, SEEK_END);
  length = (long long)ftello(fp);
  fclose(fp);

  if (length < 0 || length > AP_FILE_SIZE_MAX)
  {
    fprintf(stderr, "%s is %lld bytes: files of 2 GiB or more are not supported\n", file_name, length);
    return -1;
  }
  return (int32_t)length;
}

uint32_t getFileCrc(char *file_name)
{
  FILE *fp = apFileOpen(file_name);
  uint8_t  buf[1024];
  uint16_t crc = 0;
  size_t   len;

  if (fp == nullptr)
  {
    return 0xFFFFFFFF;
  }
  while ((len = fread(buf, 1, sizeof(buf), fp)) > 0)
  {
    for (size_t i = 0; i < len; i++)
    {
      utilUpdateCrc(&crc, buf[i]);
    }
  }
  fclose(fp);
  return crc;
}

int32_t getFileVersion(char *file_name, firm_ver_t *p_ver)
{
  FILE *fp = apFileOpen(file_name);
  size_t len = 0;

  if (fp == nullptr)
  {
    return -1;
  }
  // A short image leaves no stale bytes behind: it has no valid record.
  memset(p_ver, 0, sizeof(firm_ver_t));
  if (fseek(fp, FIRM_VER_OFFSET, SEEK_SET) == 0)
  {
    len = fread(p_ver, 1, sizeof(firm_ver_t), fp);
  }
  fclose(fp);
  return (int32_t)len;
}
