#ifndef TESTS_SUPPORT_LE_BYTES_H_
#define TESTS_SUPPORT_LE_BYTES_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

// Little-endian fields of packets and files, read and written here apart
// from the code under test. Bytes is std::string or std::vector<uint8_t>;
// n is the field's width in bytes (1 to 8).

template <typename Bytes>
uint64_t leGet(const Bytes &b, size_t at, size_t n)
{
  uint64_t v = 0;

  for (size_t i = n; i > 0; i--)
  {
    v = (v << 8) | (uint8_t)b[at + i - 1];
  }
  return v;
}

template <typename Bytes>
uint16_t leGet16(const Bytes &b, size_t at)
{
  return (uint16_t)leGet(b, at, 2);
}

template <typename Bytes>
uint32_t leGet32(const Bytes &b, size_t at)
{
  return (uint32_t)leGet(b, at, 4);
}

// A signed 16-bit sample.
template <typename Bytes>
int16_t leGetI16(const Bytes &b, size_t at)
{
  return (int16_t)leGet(b, at, 2);
}

// Overwrites n bytes from at.
template <typename Bytes>
void lePut(Bytes *p_b, size_t at, uint64_t v, size_t n)
{
  for (size_t i = 0; i < n; i++)
  {
    (*p_b)[at + i] = (typename Bytes::value_type)(uint8_t)(v >> (8 * i));
  }
}

template <typename Bytes>
void leAppend(Bytes *p_b, uint64_t v, size_t n)
{
  size_t at = p_b->size();

  p_b->resize(at + n);
  lePut(p_b, at, v, n);
}

// The n bytes of v as text.
inline std::string leText(uint64_t v, size_t n)
{
  std::string b;

  leAppend(&b, v, n);
  return b;
}

#endif
