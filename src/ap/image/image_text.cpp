/*
 * Parses Intel HEX and S-record text that arrives in pieces of any size and places its data bytes
 * in a flat image. The order of calls is imageTextInit, imageTextFeed as often as needed, then
 * imageTextEnd, which takes a last line without a newline and insists on an end record. Feed cuts
 * the input into lines, imageTextLine trims and counts them, and the line function of the format
 * decodes, verifies and acts on the record. The first error sets is_failed and writes its reason
 * to p_flat->why; after that, further input is ignored so the reason survives.
 */
#include <stdio.h>
#include <string.h>

#include "image.h"

#define IMAGE_REC_MAX 262  // bytes of the longest record: count, 4 address bytes, 255 data, checksum

// Value of each character as a hex digit; -1 for the others.
struct image_hex_table_t
{
  // Signed, so that -1 stays apart from the digit values 0 to 15. Indexed by uint8_t values, which
  // cannot leave the 256 entries.
  int8_t value[256];

  constexpr image_hex_table_t() : value()
  {
    for (int c = 0; c < 256; c++)
    {
      value[c] = (int8_t)(c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                 : -1);
    }
  }
};

// Filled in at compile time, so decoding costs one lookup per digit and needs no setup call.
static constexpr image_hex_table_t image_hex;

// Writes "line N: " and the reason to p_flat->why, cutting the reason if it is too long, and
// returns false for the caller to pass on.
static bool imageTextFail(image_text_t *p_text, const char *p_what)
{
  char   lead[24];
  int    lead_len = snprintf(lead, sizeof(lead), "line %u: ", (unsigned)p_text->line_no);
  char  *p_why    = p_text->p_flat->why;
  size_t room     = sizeof(p_text->p_flat->why) - (size_t)lead_len;

  p_text->is_failed = true;
  // p_what may be p_why itself, as when imageTextPlace passes on the flat image's reason. The text
  // therefore moves up first, with memmove because the ranges overlap, and the lead is copied into
  // the gap afterwards; the other order would destroy the reason.
  memmove(p_why + lead_len, p_what, strnlen(p_what, room - 1) + 1);
  p_why[sizeof(p_text->p_flat->why) - 1] = 0;
  memcpy(p_why, lead, (size_t)lead_len);
  return false;
}

// Whether a piece of the flat image refused the bytes: its reason is kept
// with the line's number.
static bool imageTextPlace(image_text_t *p_text, uint64_t addr, const uint8_t *p_bytes, size_t length)
{
  if (imageFlatPlace(p_text->p_flat, addr, p_bytes, length))
  {
    return true;
  }
  return imageTextFail(p_text, p_text->p_flat->why);
}

// The hex digits of a record (after its lead) as bytes; false, with the
// line refused, when a character is not a digit or the digits are odd.
static bool imageTextDecode(image_text_t *p_text, const uint8_t *p_digits, size_t digits, size_t lead,
                            uint8_t *p_rec, size_t *p_len)
{
  char what[96];

  // The size is checked before anything is decoded, because p_rec has room for IMAGE_REC_MAX bytes
  // and no more.
  if (digits % 2 != 0 || digits / 2 > IMAGE_REC_MAX)
  {
    snprintf(what, sizeof(what), "%zu hex digits: not a whole record", digits);
    return imageTextFail(p_text, what);
  }
  for (size_t i = 0; i < digits / 2; i++)
  {
    int hi = image_hex.value[p_digits[2 * i]];
    int lo = image_hex.value[p_digits[2 * i + 1]];

    if (hi < 0 || lo < 0)
    {
      // Columns count from 1 and include the lead: in ":0G" the G is digit 1 after a lead of 1, so
      // column 3. Leading blanks are already cut off and are not counted.
      size_t  at = hi < 0 ? 2 * i : 2 * i + 1;
      uint8_t c  = p_digits[at];
      snprintf(what, sizeof(what), (c >= 0x20 && c < 0x7F) ? "'%c' in column %zu is not a hex digit" : "byte 0x%02X in column %zu is not a hex digit",
               c, lead + at + 1);
      return imageTextFail(p_text, what);
    }
    p_rec[i] = (uint8_t)(hi << 4 | lo);
  }
  *p_len = digits / 2;
  return true;
}

static bool imageTextCountFits(image_text_t *p_text, size_t count, size_t held)
{
  char what[96];

  if (count == held)
  {
    return true;
  }
  snprintf(what, sizeof(what), "its count byte says %zu bytes follow, the line holds %zu", count, held);
  return imageTextFail(p_text, what);
}

static bool imageTextChecksum(image_text_t *p_text, uint8_t given, uint8_t expected)
{
  char what[128];

  if (given == expected)
  {
    return true;
  }
  snprintf(what, sizeof(what), "checksum 0x%02X, its bytes make 0x%02X: the file is damaged", given, expected);
  return imageTextFail(p_text, what);
}

// Data of an Intel HEX record. Under a segment base the offset wraps at
// 64 KiB; under a linear base the address runs on.
static bool imageHexData(image_text_t *p_text, uint32_t offset, const uint8_t *p_data, size_t count)
{
  // A segment record at offset 0xFFF8 with 16 bytes puts 8 at base + 0xFFF8 and the other 8 at
  // base. Without a wrap the second call below gets zero bytes.
  size_t first = count;

  if (p_text->is_segment && offset + count > 0x10000)
  {
    first = 0x10000 - offset;
  }
  // base is 64 bits wide, so data running past 0xFFFFFFFF reaches imageFlatPlace with its true
  // address instead of wrapping to 0.
  if (!imageTextPlace(p_text, p_text->base + offset, p_data, first))
  {
    return false;
  }
  return imageTextPlace(p_text, p_text->base, p_data + first, count - first);
}

// p_line must hold at least one character, which imageTextLine ensures by dropping blank lines.
static bool imageHexLine(image_text_t *p_text, const uint8_t *p_line, size_t length)
{
  uint8_t rec[IMAGE_REC_MAX];
  size_t  len;
  uint8_t sum = 0;
  char    what[96];

  if (p_line[0] != ':')
  {
    return imageTextFail(p_text, "an Intel HEX record begins with ':'");
  }
  if (!imageTextDecode(p_text, p_line + 1, length - 1, 1, rec, &len))
  {
    return false;
  }
  // Count, two address bytes, type and checksum make 5; the tests and reads below rely on them
  // being there.
  if (len < 5)
  {
    return imageTextFail(p_text, "shorter than any Intel HEX record");
  }
  // The count byte covers the data only, hence the 5 other bytes are taken off.
  if (!imageTextCountFits(p_text, rec[0], len - 5))
  {
    return false;
  }
  for (size_t i = 0; i + 1 < len; i++)
  {
    sum = (uint8_t)(sum + rec[i]);
  }
  // All bytes with the checksum add up to 0 modulo 256: ":00000001FF" sums to 0x01, and 0x100 -
  // 0x01 is 0xFF. A sum of 0 gives 0x100, which the cast turns into 0.
  if (!imageTextChecksum(p_text, rec[len - 1], (uint8_t)(0x100 - sum)))
  {
    return false;
  }

  uint32_t             offset    = (uint32_t)rec[1] << 8 | rec[2];
  uint8_t              type      = rec[3];
  uint8_t              count     = rec[0];
  static const uint8_t counts[6] = {0, 0, 2, 4, 2, 4};  // of each type but data

  if (type > 5)
  {
    snprintf(what, sizeof(what), "record type 0x%02X is not an Intel HEX record type", type);
    return imageTextFail(p_text, what);
  }
  // Has to come before the switch, which reads rec[4] and rec[5] for types 2 and 4 without looking
  // at the count.
  if (type != 0 && count != counts[type])
  {
    snprintf(what, sizeof(what), "a type 0x%02X record holds %u bytes, not %u", type, count, counts[type]);
    return imageTextFail(p_text, what);
  }
  switch (type)
  {
    case 0:
      return imageHexData(p_text, offset, &rec[4], count);
    case 1:
      p_text->end_line = p_text->line_no;
      break;
    case 2:
      // A segment value of 0x1000 gives base 0x10000. The base holds for the data records that
      // follow until another type 2 or 4 replaces it.
      p_text->base       = (uint64_t)((uint32_t)rec[4] << 8 | rec[5]) << 4;
      p_text->is_segment = true;
      break;
    case 4:
      // A value of 0x0800 gives base 0x08000000.
      p_text->base       = (uint64_t)((uint32_t)rec[4] << 8 | rec[5]) << 16;
      p_text->is_segment = false;
      break;
    default:  // start addresses: the device starts its firmware its own way
      break;
  }
  return true;
}

// In "S1050100AABB94" the six bytes after S1 are count 05, address 0100, data AA BB and checksum
// 94, so two bytes go to address 0x0100.
static bool imageSrecLine(image_text_t *p_text, const uint8_t *p_line, size_t length)
{
  // Address bytes of S0 to S9; S4 is reserved.
  static const uint8_t addr_lens[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};
  uint8_t              rec[IMAGE_REC_MAX];
  size_t               len;
  uint8_t              sum  = 0;
  uint32_t             addr = 0;
  char                 what[128];

  if (length < 2 || p_line[0] != 'S' || p_line[1] < '0' || p_line[1] > '9' || p_line[1] == '4')
  {
    return imageTextFail(p_text, "an S-record begins with S0 to S3 or S5 to S9");
  }
  uint8_t type     = (uint8_t)(p_line[1] - '0');
  size_t  addr_len = addr_lens[type];

  if (!imageTextDecode(p_text, p_line + 2, length - 2, 2, rec, &len))
  {
    return false;
  }
  if (len < 2 + addr_len)
  {
    snprintf(what, sizeof(what), "shorter than an S%u record", type);
    return imageTextFail(p_text, what);
  }
  // Unlike Intel HEX, this count covers address, data and checksum, that is everything after
  // itself.
  if (!imageTextCountFits(p_text, rec[0], len - 1))
  {
    return false;
  }
  for (size_t i = 0; i + 1 < len; i++)
  {
    sum = (uint8_t)(sum + rec[i]);
  }
  // The checksum is the complement of the sum: "S9030000FC" sums to 0x03, and its inverse is 0xFC.
  if (!imageTextChecksum(p_text, rec[len - 1], (uint8_t)~sum))
  {
    return false;
  }
  for (size_t i = 0; i < addr_len; i++)
  {
    addr = addr << 8 | rec[1 + i];
  }
  switch (type)
  {
    case 1:
    case 2:
    case 3:
      p_text->data_records++;
      return imageTextPlace(p_text, addr, &rec[1 + addr_len], len - 2 - addr_len);
    case 5:
    case 6:
      // S5 and S6 carry in their address field the number of S1 to S3 records so far, which
      // reveals lines lost from the middle of a file.
      if (addr != p_text->data_records)
      {
        snprintf(what, sizeof(what), "S%u counts %u data records, the file has %u before it: records are missing",
                 type, (unsigned)addr, (unsigned)p_text->data_records);
        return imageTextFail(p_text, what);
      }
      break;
    case 7:
    case 8:
    case 9:
      p_text->end_line = p_text->line_no;
      break;
    default:  // S0: the header
      break;
  }
  return true;
}

static bool imageTextIsBlank(uint8_t c)
{
  return c == ' ' || c == '\t' || c == '\r';
}

static bool imageTextLine(image_text_t *p_text, const uint8_t *p_line, size_t length)
{
  char what[96];

  // Counted before any test, blank lines included, so messages match an editor's numbering and
  // end_line can use 0 for "no end record yet".
  p_text->line_no++;
  if (p_text->is_long || length > sizeof(p_text->line))
  {
    p_text->is_long = false;
    return imageTextFail(p_text, "longer than any record");
  }
  // Also removes the '\r' of files with CRLF line ends.
  while (length > 0 && imageTextIsBlank(p_line[length - 1]))
  {
    length--;
  }
  while (length > 0 && imageTextIsBlank(p_line[0]))
  {
    p_line++;
    length--;
  }
  // Stands before the end record test, so blank lines after the end record are accepted.
  if (length == 0)
  {
    return true;
  }
  if (p_text->end_line != 0)
  {
    snprintf(what, sizeof(what), "a record after the end record of line %u", (unsigned)p_text->end_line);
    return imageTextFail(p_text, what);
  }
  return p_text->kind == IMAGE_KIND_IHEX ? imageHexLine(p_text, p_line, length)
                                         : imageSrecLine(p_text, p_line, length);
}

// Must run before the first feed, as the parser's state has no other starting values. line itself
// needs no clearing because line_len says how much of it counts.
void imageTextInit(image_text_t *p_text, image_kind_t kind, image_flat_t *p_flat)
{
  p_text->kind         = kind;
  p_text->p_flat       = p_flat;
  p_text->line_no      = 0;
  p_text->line_len     = 0;
  p_text->is_long      = false;
  p_text->is_failed    = false;
  p_text->end_line     = 0;
  p_text->base         = 0;
  p_text->is_segment   = false;
  p_text->data_records = 0;
}

// Keeps the start of a line that goes on in the next piece.
static void imageTextKeep(image_text_t *p_text, const uint8_t *p_bytes, size_t length)
{
  // A line that does not fit is only marked here; imageTextLine refuses it once its end is
  // reached.
  if (p_text->is_long || length > sizeof(p_text->line) - p_text->line_len)
  {
    p_text->is_long = true;
    return;
  }
  memcpy(p_text->line + p_text->line_len, p_bytes, length);
  p_text->line_len += length;
}

bool imageTextFeed(image_text_t *p_text, const uint8_t *p_bytes, size_t length)
{
  size_t at = 0;

  while (!p_text->is_failed && at < length)
  {
    const uint8_t *p_nl = (const uint8_t *)memchr(p_bytes + at, '\n', length - at);

    if (p_nl == nullptr)
    {
      imageTextKeep(p_text, p_bytes + at, length - at);
      break;
    }
    size_t end = (size_t)(p_nl - p_bytes);
    // A line that lies whole in this piece is parsed where it is, without a copy. is_long is
    // tested too because a first part that did not fit leaves line_len at 0.
    if (p_text->line_len == 0 && !p_text->is_long)
    {
      imageTextLine(p_text, p_bytes + at, end - at);
    }
    else
    {
      // With ":0000" kept from the last piece and "0001FF\n" now, the two join to ":00000001FF"
      // before parsing.
      imageTextKeep(p_text, p_bytes + at, end - at);
      imageTextLine(p_text, (const uint8_t *)p_text->line, p_text->line_len);
      p_text->line_len = 0;
    }
    at = end + 1;
  }
  // The results of imageTextLine are not looked at above, since a failure sets is_failed, which
  // also ends the loop.
  return !p_text->is_failed;
}

bool imageTextEnd(image_text_t *p_text)
{
  if (!p_text->is_failed && (p_text->line_len > 0 || p_text->is_long))
  {
    imageTextLine(p_text, (const uint8_t *)p_text->line, p_text->line_len);
    p_text->line_len = 0;
  }
  if (p_text->is_failed)
  {
    return false;
  }
  // A file cut off exactly between two lines has only valid records, so the missing end record is
  // the one sign of it.
  if (p_text->end_line == 0)
  {
    snprintf(p_text->p_flat->why, sizeof(p_text->p_flat->why), "%s",
             p_text->kind == IMAGE_KIND_IHEX ? "no end-of-file record (:00000001FF): the file may be cut short"
                                             : "no S7, S8 or S9 end record: the file may be cut short");
    return false;
  }
  return true;
}
