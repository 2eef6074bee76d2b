/*
 * Helpers for checksums and text: a CRC-16 fed one byte at a time from a table built at compile
 * time, an escaper for printable output, and a name order that reads digit runs as numbers. They
 * share no state that changes.
 */
#include "util.h"

#include <ctype.h>

#include <array>

// Remainder of each byte value under 0x8005, most significant bit first.
static constexpr std::array<uint16_t, 256> utilBuildCrcTable(void)
{
  std::array<uint16_t, 256> table{};

  for (uint32_t i = 0; i < 256; i++)
  {
    uint32_t crc = i << 8;
    for (int bit = 0; bit < 8; bit++)
    {
      crc = (crc & 0x8000) ? ((crc << 1) ^ 0x8005) : (crc << 1);
    }
    // Bits shifted past bit 15 pile up in the 32-bit crc but are never tested; the cast drops
    // them.
    table[i] = (uint16_t)crc;
  }
  return table;
}

static constexpr std::array<uint16_t, 256> util_crc_table = utilBuildCrcTable();

static_assert(util_crc_table[1] == 0x8005 && util_crc_table[2] == 0x800F && util_crc_table[3] == 0x000A,
              "CRC-16 table follows polynomial 0x8005");

void utilUpdateCrc(uint16_t *p_crc_cur, uint8_t data_in)
{
  uint16_t crc   = *p_crc_cur;
  // From a crc of 0, byte 0x01 picks entry 1 and leaves 0x8005.
  uint8_t  index = (uint8_t)((crc >> 8) ^ data_in);

  crc        = (uint16_t)((crc << 8) ^ util_crc_table[index]);
  *p_crc_cur = crc;
}

size_t utilEscapeText(char *p_out, size_t out_size, const char *p_text, size_t text_max)
{
  static const char hex[] = "0123456789ABCDEF";
  size_t            len   = 0;

  if (out_size == 0)
  {
    return 0;
  }
  for (size_t i = 0; i < text_max && p_text[i] != 0; i++)
  {
    uint8_t c     = (uint8_t)p_text[i];
    // The backslash is escaped too, so a literal \x41 in the text cannot pass for an escaped byte.
    bool    plain = c >= 0x20 && c <= 0x7E && c != '\\';
    size_t  need  = plain ? 1 : 4;

    // Keeps a place for the NUL: an escape of 4 needs out_size 5 or more.
    if (len + need >= out_size)
    {
      break;
    }
    if (plain)
    {
      p_out[len++] = (char)c;
    }
    else
    {
      p_out[len++] = '\\';
      p_out[len++] = 'x';
      p_out[len++] = hex[c >> 4];
      p_out[len++] = hex[c & 0x0F];
    }
  }
  p_out[len] = 0;
  return len;
}

// Digit runs as numbers: leading zeros aside, a longer run is larger.
static int utilCompareDigits(const std::string &a, size_t *p_i, const std::string &b, size_t *p_j)
{
  size_t a_end = *p_i;
  size_t b_end = *p_j;

  while (a_end < a.size() && isdigit((unsigned char)a[a_end]))
  {
    a_end++;
  }
  while (b_end < b.size() && isdigit((unsigned char)b[b_end]))
  {
    b_end++;
  }
  // The last digit stays, so 000 compares as 0.
  while (*p_i + 1 < a_end && a[*p_i] == '0')
  {
    (*p_i)++;
  }
  while (*p_j + 1 < b_end && b[*p_j] == '0')
  {
    (*p_j)++;
  }

  // 007 against 12 leaves lengths 1 and 2, so 007 is smaller.
  int diff = (int)(a_end - *p_i) - (int)(b_end - *p_j);
  if (diff == 0)
  {
    // With equal lengths, character order is numeric order.
    diff = a.compare(*p_i, a_end - *p_i, b, *p_j, b_end - *p_j);
  }
  *p_i = a_end;
  *p_j = b_end;
  return diff;
}

bool utilNameLess(const std::string &a, const std::string &b)
{
  size_t i = 0;
  size_t j = 0;

  while (i < a.size() && j < b.size())
  {
    if (isdigit((unsigned char)a[i]) && isdigit((unsigned char)b[j]))
    {
      // Moves i and j past both runs, so after equal numbers the comparison goes on behind them.
      int diff = utilCompareDigits(a, &i, b, &j);
      if (diff != 0)
      {
        return diff < 0;
      }
    }
    else if (a[i] != b[j])
    {
      return (unsigned char)a[i] < (unsigned char)b[j];
    }
    else
    {
      i++;
      j++;
    }
  }
  // One name ran out first: tty sorts before tty1.
  if ((a.size() - i) != (b.size() - j))
  {
    return (a.size() - i) < (b.size() - j);
  }
  return a < b;  // equal but for leading zeros: still one order
}

std::string utilEscapeString(const std::string &text)
{
  std::string out(UTIL_ESC_SIZE(text.size()), '\0');

  // The buffer fits four characters per byte and the NUL, so nothing is cut; resize then drops the
  // unused tail.
  out.resize(utilEscapeText(&out[0], out.size(), text.data(), text.size()));
  return out;
}
