#include "util.h"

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
  uint8_t  index = (uint8_t)((crc >> 8) ^ data_in);

  crc = (uint16_t)((crc << 8) ^ util_crc_table[index]);
  *p_crc_cur = crc;
}

size_t utilEscapeText(char *p_out, size_t out_size, const char *p_text, size_t text_max)
{
  static const char hex[] = "0123456789ABCDEF";
  size_t len = 0;

  if (out_size == 0)
  {
    return 0;
  }
  for (size_t i = 0; i < text_max && p_text[i] != 0; i++)
  {
    uint8_t c = (uint8_t)p_text[i];
    bool plain = c >= 0x20 && c <= 0x7E && c != '\\';
    size_t need = plain ? 1 : 4;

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

std::string utilEscapeString(const std::string &text)
{
  std::string out(UTIL_ESC_SIZE(text.size()), '\0');

  out.resize(utilEscapeText(&out[0], out.size(), text.data(), text.size()));
  return out;
}
