/*
 * Identifies a firmware image by size, CRC and kind, and turns that identity into text and back.
 * The CRC and SHA-256 passes read the flat image when p_data is set and the file at p_path
 * otherwise, in pieces so that an interrupt ends them early. An interrupted pass has covered only
 * part of the image, so apImageMeasure and apImageSha256 look at the interrupt again before giving
 * a result.
 */
#include "ap_image_check.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ap_file.h"
#include "ap_sha.h"
#include "bsp.h"
#include "util.h"

uint32_t apImageCrc(const char *p_path, const image_t *p_image)
{
  uint16_t crc = 0;

  if (p_image->p_data == nullptr)
  {
    return getFileCrc(p_path);
  }
  // An interrupt is looked at between pieces, as the file's pass does.
  for (uint32_t at = 0; at < p_image->length && !bspIsAborted(); at += 1024)
  {
    // The last piece is cut to what remains: a length of 2500 gives the ends 1024, 2048 and 2500.
    uint32_t end = p_image->length - at < 1024 ? p_image->length : at + 1024;
    for (uint32_t i = at; i < end; i++)
    {
      utilUpdateCrc(&crc, p_image->p_data[i]);
    }
  }
  return crc;
}

std::string apImageSha256(const char *p_path, const image_t *p_image)
{
  ap_sha256_t sha;
  uint8_t     digest[AP_SHA256_SIZE];
  uint8_t     buf[4096];

  apSha256Start(&sha);
  if (p_image->p_data != nullptr)
  {
    for (uint32_t at = 0; at < p_image->length && !bspIsAborted(); at += sizeof(buf))
    {
      apSha256Add(&sha, p_image->p_data + at, p_image->length - at < sizeof(buf) ? p_image->length - at : sizeof(buf));
    }
  }
  else
  {
    FILE  *fp = apFileOpen(p_path);
    size_t len;

    if (fp == nullptr)
    {
      return "";
    }
    while (!bspIsAborted() && (len = fread(buf, 1, sizeof(buf), fp)) > 0)
    {
      apSha256Add(&sha, buf, len);
    }
    fclose(fp);
  }
  return apSha256End(&sha, digest) && !bspIsAborted() ? apSha256HexOf(digest) : "";
}

bool apImageMeasure(const char *p_path, const image_t *p_image, ap_image_id_t *p_id)
{
  uint32_t crc = apImageCrc(p_path, p_image);

  // A file that cannot be opened gives 0xFFFFFFFF, above any 16-bit CRC; *p_id is then left
  // untouched.
  if (crc > 0xFFFF || bspIsAborted())
  {
    return false;
  }
  p_id->size = (int32_t)p_image->length;
  p_id->crc  = (uint16_t)crc;
  p_id->kind = (int32_t)p_image->kind;
  return true;
}

std::string apImageText(const ap_image_id_t &id)
{
  char text[48];

  snprintf(text, sizeof(text), "%ld:0x%04X", (long)id.size, (unsigned)id.crc);
  return std::string(text) + (id.kind >= 0 ? std::string(":") + imageKindName((image_kind_t)id.kind) : "");
}

// The kind after the second ':', one of the kinds that are flashed.
static bool apImageParseKind(const char *p_text, int32_t *p_kind)
{
  for (image_kind_t kind : {IMAGE_KIND_RAW, IMAGE_KIND_ELF, IMAGE_KIND_IHEX, IMAGE_KIND_SREC})
  {
    if (strcmp(p_text, imageKindName(kind)) == 0)
    {
      *p_kind = (int32_t)kind;
      return true;
    }
  }
  return false;
}

bool apImageParse(const char *p_text, ap_image_id_t *p_id)
{
  const char *p_colon = strchr(p_text, ':');
  const char *p_kind;
  size_t      size_len;
  size_t      crc_len;
  long long   size;

  if (p_colon == nullptr)
  {
    return false;
  }
  p_kind   = strchr(p_colon + 1, ':');
  size_len = (size_t)(p_colon - p_text);
  crc_len  = p_kind != nullptr ? (size_t)(p_kind - p_colon - 1) : strlen(p_colon + 1);
  // crc_len counts the 0x, so 3 to 6 means one to four digits: 65536:0x175F:raw gives size_len 5
  // and crc_len 6. Testing crc_len first keeps p_colon + 3 inside the string, and the limit of ten
  // size digits keeps strtoll from overflowing.
  if (size_len == 0 || size_len > 10 || strspn(p_text, "0123456789") != size_len || crc_len < 3 || crc_len > 6 ||
      strncmp(p_colon + 1, "0x", 2) != 0 || strspn(p_colon + 3, "0123456789abcdefABCDEF") != crc_len - 2)
  {
    return false;
  }
  p_id->kind = -1;
  if (p_kind != nullptr && !apImageParseKind(p_kind + 1, &p_id->kind))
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
  // A kind below 0 matches any other, so sameness does not carry over: an identity without a kind
  // can equal a raw and an elf one that differ from each other.
  return a.size == b.size && a.crc == b.crc && (a.kind < 0 || b.kind < 0 || a.kind == b.kind);
}
