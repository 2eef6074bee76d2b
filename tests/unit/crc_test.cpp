/*
 * Checks the table-driven CRC of utilUpdateCrc against fixed values and against a slow bitwise
 * version, both starting from 0.
 */
#include <gtest/gtest.h>

#include <string>

#include "util.h"

static uint16_t crcOf(const std::string &bytes)
{
  uint16_t crc = 0;
  for (unsigned char c : bytes)
  {
    utilUpdateCrc(&crc, c);
  }
  return crc;
}

// Bit by bit reference: polynomial 0x8005, MSB first, no reflection.
static uint16_t crcBitwise(const std::string &bytes)
{
  uint16_t crc = 0;
  for (unsigned char c : bytes)
  {
    crc ^= (uint16_t)(c << 8);
    for (int i = 0; i < 8; i++)
    {
      // For the single byte 0x01 the register starts at 0x0100, seven shifts bring it to 0x8000,
      // and the eighth drops the top bit and leaves 0x8005.
      crc = (crc & 0x8000) ? (uint16_t)((crc << 1) ^ 0x8005) : (uint16_t)(crc << 1);
    }
  }
  return crc;
}

TEST(Crc16, CatalogueValues)
{
  // clang-format off
  struct { std::string in; uint16_t crc; } cases[] = {
    {"", 0x0000},
    {"123456789", 0xFEE8},
    {"abc", 0xCADB},
    {std::string(1, '\x01'), 0x8005},
  };
  // clang-format on
  for (const auto &c : cases)
  {
    EXPECT_EQ(crcOf(c.in), c.crc) << "input '" << c.in << "'";
  }
}

TEST(Crc16, TableAgreesWithBitwiseOverEveryByteValue)
{
  std::string all;
  for (int i = 0; i < 256; i++)
  {
    all.push_back((char)i);
    EXPECT_EQ(crcOf(std::string(1, (char)i)), crcBitwise(std::string(1, (char)i))) << i;
  }
  // Single bytes start from a zero register; this 512-byte run also carries a nonzero one between
  // bytes.
  EXPECT_EQ(crcOf(all + all), crcBitwise(all + all));
}
