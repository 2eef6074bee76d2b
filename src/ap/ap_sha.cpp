/*
 * Runs the start, add and end steps over one buffer and writes the digest as text, two digits a
 * byte.
 */
#include "ap_sha.h"

#include <stdio.h>

std::string apSha256HexOf(const uint8_t digest[AP_SHA256_SIZE])
{
  std::string hex;
  // Two digits and the terminator.
  char        two[3];

  for (int i = 0; i < AP_SHA256_SIZE; i++)
  {
    snprintf(two, sizeof(two), "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

std::string apSha256Hex(const void *p_data, size_t length)
{
  ap_sha256_t sha;
  uint8_t     digest[AP_SHA256_SIZE];

  apSha256Start(&sha);
  apSha256Add(&sha, p_data, length);
  return apSha256End(&sha, digest) ? apSha256HexOf(digest) : "";
}
