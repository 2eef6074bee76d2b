/*
 * Tells what kind of file its first bytes belong to, supplies the words used to name or refuse it,
 * and checks the version record of a firmware image. imageSniff tries binary signatures first,
 * then the version record, then the shape of the first text line; whatever is left counts as raw.
 * The kind it returns is the row number in image_kinds from which name, title and refusal are
 * read. imageHasVersion looks for the record's magic alone, while imageCheckVersion also compares
 * firm_addr with the address the data starts at. Nothing here keeps state or reads a file.
 */
#include <stdio.h>
#include <string.h>

#include "image.h"

#define IMAGE_UF2_MAGIC0 0x0A324655u  // "UF2\n"
#define IMAGE_UF2_MAGIC1 0x9E5D5157u

// One row of image_kinds. The texts are string literals, so pointers handed out from it stay valid
// for the whole run and are not to be freed.
typedef struct
{
  const char *name;
  const char *title;
  const char *refusal;  // nullptr: a kind that is flashed
} image_kind_info_t;

// Indexed by image_kind_t.
// clang-format off
static const image_kind_info_t image_kinds[] = {
  {"raw",   "raw image",           nullptr},
  {"elf",   "ELF",                 nullptr},
  {"ihex",  "Intel HEX",           nullptr},
  {"srec",  "Motorola S-record",   nullptr},
  {"empty", "empty file",          "an empty file: there is no image in it"},
  {"wav",   "WAV audio",           "a WAV audio file, not firmware: stream it with -m audio, or give the firmware image"},
  {"uf2",   "UF2",                 "a UF2 file, made for a USB drive bootloader: give the build's .bin, ELF, "
                                   "Intel HEX or S-record file instead"},
  {"gzip",  "gzip",                "gzip-compressed: unpack it (gunzip) and give the image inside"},
  {"zip",   "zip",                 "a zip archive: unpack it and give the image inside"},
  {"xz",    "xz",                  "xz-compressed: unpack it (unxz) and give the image inside"},
};
// clang-format on

static uint32_t imageGet32(const uint8_t *p)
{
  // Built byte by byte, so 55 46 32 0A gives 0x0A324655 whatever the host's byte order and the
  // pointer's alignment. The casts come before the shifts because a byte of 0x80 or more shifted
  // left by 24 does not fit a signed int.
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static bool imageIsHex(uint8_t c)
{
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// The first line is a record of the text format: its lead, then nothing but
// hex digits up to the line's end (which must lie within the head).
static bool imageFirstLineIs(const uint8_t *p_head, size_t head_len, image_kind_t kind)
{
  size_t at     = 0;
  size_t digits = 0;

  while (at < head_len && (p_head[at] == '\r' || p_head[at] == '\n' || p_head[at] == ' ' || p_head[at] == '\t'))
  {
    at++;
  }
  if (kind == IMAGE_KIND_IHEX)
  {
    if (at >= head_len || p_head[at] != ':')
    {
      return false;
    }
    at += 1;
  }
  else
  {
    // S4 passes here although it is reserved; imageSrecLine refuses it later with its line number.
    if (at + 1 >= head_len || p_head[at] != 'S' || p_head[at + 1] < '0' || p_head[at + 1] > '9')
    {
      return false;
    }
    at += 2;
  }
  for (; at < head_len && imageIsHex(p_head[at]); at++)
  {
    digits++;
  }
  // The shortest records: ":00000001FF", "S9030000FC".
  if (digits < (kind == IMAGE_KIND_IHEX ? 10u : 8u))
  {
    return false;
  }
  // ":00000001FF\n" stops at the newline after 10 digits and passes. If the digits run to the end
  // of the head, that is the end of the file only when the head is not full; with a full head the
  // line's end was not seen, so the answer is no.
  return at == head_len ? head_len < IMAGE_HEAD_LEN : (p_head[at] == '\r' || p_head[at] == '\n');
}

// The length test in front of each signature keeps the comparison inside p_head, so a file of a
// few bytes falls through to raw instead of being read past its end.
image_kind_t imageSniff(const uint8_t *p_head, size_t head_len)
{
  if (head_len == 0)
  {
    return IMAGE_KIND_EMPTY;
  }
  if (head_len >= 12 && memcmp(p_head, "RIFF", 4) == 0 && memcmp(p_head + 8, "WAVE", 4) == 0)
  {
    return IMAGE_KIND_WAV;
  }
  if (head_len >= 8 && imageGet32(p_head) == IMAGE_UF2_MAGIC0 && imageGet32(p_head + 4) == IMAGE_UF2_MAGIC1)
  {
    return IMAGE_KIND_UF2;
  }
  if (head_len >= 2 && p_head[0] == 0x1F && p_head[1] == 0x8B)
  {
    return IMAGE_KIND_GZIP;
  }
  if (head_len >= 4 && p_head[0] == 'P' && p_head[1] == 'K' &&
      ((p_head[2] == 3 && p_head[3] == 4) || (p_head[2] == 5 && p_head[3] == 6) || (p_head[2] == 7 && p_head[3] == 8)))
  {
    return IMAGE_KIND_ZIP;
  }
  if (head_len >= 6 && memcmp(p_head, "\xFD\x37zXZ\0", 6) == 0)
  {
    return IMAGE_KIND_XZ;
  }
  if (head_len >= 4 && memcmp(p_head, "\177ELF", 4) == 0)
  {
    return IMAGE_KIND_ELF;
  }
  // A record at 1024 makes a raw image even if its first line looked like text.
  if (imageHasVersion(p_head, head_len))
  {
    return IMAGE_KIND_RAW;
  }
  if (imageFirstLineIs(p_head, head_len, IMAGE_KIND_IHEX))
  {
    return IMAGE_KIND_IHEX;
  }
  if (imageFirstLineIs(p_head, head_len, IMAGE_KIND_SREC))
  {
    return IMAGE_KIND_SREC;
  }
  return IMAGE_KIND_RAW;
}

// This and the other table lookups index without a range check: kind must be a value that has a
// row, and a new kind needs its row at the same position as its enum value.
const char *imageKindName(image_kind_t kind)
{
  return image_kinds[kind].name;
}

const char *imageKindTitle(image_kind_t kind)
{
  return image_kinds[kind].title;
}

bool imageKindIsConverted(image_kind_t kind)
{
  return kind == IMAGE_KIND_ELF || kind == IMAGE_KIND_IHEX || kind == IMAGE_KIND_SREC;
}

const char *imageKindRefusal(image_kind_t kind)
{
  return image_kinds[kind].refusal;
}

// The length test covers the four magic bytes only, not the rest of the record.
bool imageHasVersion(const uint8_t *p_image, size_t length)
{
  return length >= FIRM_VER_OFFSET + 4 && imageGet32(p_image + FIRM_VER_OFFSET) == VERSION_MAGIC_NUMBER;
}

// p_why must have room for IMAGE_WHY_MAX characters and is written only when the result is false.
bool imageCheckVersion(const uint8_t *p_data, uint32_t length, uint32_t addr, char *p_why)
{
  uint32_t firm_addr;

  // IMAGE_HEAD_LEN is demanded on top of what imageHasVersion needs, because firm_addr is read
  // from further inside the record.
  if (length < IMAGE_HEAD_LEN || !imageHasVersion(p_data, length))
  {
    snprintf(p_why, IMAGE_WHY_MAX,
             "the image from 0x%08X (%u bytes) holds no version record at offset %d: "
             "not a firmware image of this device",
             (unsigned)addr, (unsigned)length, FIRM_VER_OFFSET);
    return false;
  }
  firm_addr = imageGet32(p_data + FIRM_VER_OFFSET + offsetof(firm_ver_t, firm_addr));
  if (firm_addr != addr)
  {
    snprintf(p_why, IMAGE_WHY_MAX,
             "its data starts at 0x%08X but its version record's firm addr is 0x%08X: "
             "linked for another address than its record names; rebuild it so the two agree",
             (unsigned)addr, (unsigned)firm_addr);
    return false;
  }
  return true;
}
