#include "ap_image_check.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ap.h"
#include "bsp.h"

bool apImageMeasure(const char *p_path, ap_image_id_t *p_id)
{
  uint32_t crc;

  p_id->size = getFileSize((char *)p_path);
  if (p_id->size < 0)
  {
    return false;
  }
  crc = getFileCrc((char *)p_path);
  if (crc > 0xFFFF || bspIsAborted())
  {
    return false;
  }
  p_id->crc = (uint16_t)crc;
  return true;
}

std::string apImageText(const ap_image_id_t &id)
{
  char text[32];

  snprintf(text, sizeof(text), "%ld:0x%04X", (long)id.size, (unsigned)id.crc);
  return text;
}

bool apImageParse(const char *p_text, ap_image_id_t *p_id)
{
  const char *p_colon = strchr(p_text, ':');
  size_t      size_len;
  size_t      crc_len;
  long long   size;

  if (p_colon == nullptr)
  {
    return false;
  }
  size_len = (size_t)(p_colon - p_text);
  crc_len  = strlen(p_colon + 1);
  if (size_len == 0 || size_len > 10 || strspn(p_text, "0123456789") != size_len || crc_len < 3 || crc_len > 6 ||
      strncmp(p_colon + 1, "0x", 2) != 0 || strspn(p_colon + 3, "0123456789abcdefABCDEF") != crc_len - 2)
  {
    return false;
  }
  size = strtoll(p_text, nullptr, 10);
  if (size > 0x7FFFFFFFLL)
  {
    return false;
  }
  p_id->size = (int32_t)size;
  p_id->crc  = (uint16_t)strtoul(p_colon + 3, nullptr, 16);
  return true;
}

bool apImageSame(const ap_image_id_t &a, const ap_image_id_t &b)
{
  return a.size == b.size && a.crc == b.crc;
}
