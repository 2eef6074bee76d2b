#ifndef SRC_AP_AP_SHA_H_
#define SRC_AP_AP_SHA_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

// SHA-256, from the system's maintained implementation (ap/port/<platform>:
// Debian's nettle on Linux, the system's CNG on Windows), for the image's
// fingerprint and the ledger's chain of lines. Main thread only.

#define AP_SHA256_SIZE 32

typedef struct
{
  alignas(16) uint8_t state[512];  // the platform's context
  bool is_ok;                      // false once a platform call failed: no digest is given
} ap_sha256_t;

void apSha256Start(ap_sha256_t *p_sha);
void apSha256Add(ap_sha256_t *p_sha, const void *p_data, size_t length);
// The digest; false when it could not be computed.
bool apSha256End(ap_sha256_t *p_sha, uint8_t digest[AP_SHA256_SIZE]);

// 64 lower-case hex digits of the bytes' digest, or "" when it could not
// be computed.
std::string apSha256Hex(const void *p_data, size_t length);
std::string apSha256HexOf(const uint8_t digest[AP_SHA256_SIZE]);

#endif
