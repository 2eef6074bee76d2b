// SHA-256 through Debian's nettle (nettle-dev), which the system keeps
// maintained; nettle's calls cannot fail.
#include <nettle/sha2.h>

#include "ap_sha.h"

// The context is placed inside the state buffer by a cast, so a buffer too small would be overrun;
// this stops the build instead.
static_assert(sizeof(struct sha256_ctx) <= sizeof(((ap_sha256_t *)nullptr)->state), "nettle's context fits");

static struct sha256_ctx *apShaCtx(ap_sha256_t *p_sha)
{
  return reinterpret_cast<struct sha256_ctx *>(p_sha->state);
}

void apSha256Start(ap_sha256_t *p_sha)
{
  sha256_init(apShaCtx(p_sha));
  p_sha->is_ok = true;
}

void apSha256Add(ap_sha256_t *p_sha, const void *p_data, size_t length)
{
  sha256_update(apShaCtx(p_sha), length, static_cast<const uint8_t *>(p_data));
}

bool apSha256End(ap_sha256_t *p_sha, uint8_t digest[AP_SHA256_SIZE])
{
  // This also resets nettle's context, so the digest can be taken only once per message.
  sha256_digest(apShaCtx(p_sha), AP_SHA256_SIZE, digest);
  return p_sha->is_ok;
}
