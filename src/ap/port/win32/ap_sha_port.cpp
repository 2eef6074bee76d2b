// SHA-256 through the system's CNG (bcrypt.dll, on every Windows since
// Vista): no library to ship beside the executable.
#include <windows.h>

#include <bcrypt.h>
#include <string.h>

#include "ap_sha.h"

#ifndef BCRYPT_SUCCESS
#define BCRYPT_SUCCESS(status) (((NTSTATUS)(status)) >= 0)
#endif

// Lives inside the caller's ap_sha256_t, from apSha256Start to apSha256End. The end call is needed
// even after a failure, since it alone releases the handles.
typedef struct
{
  BCRYPT_ALG_HANDLE  alg;
  BCRYPT_HASH_HANDLE hash;
} ap_sha_win_t;

static_assert(sizeof(ap_sha_win_t) <= sizeof(((ap_sha256_t *)nullptr)->state), "the handles fit");

static ap_sha_win_t *apShaWin(ap_sha256_t *p_sha)
{
  return reinterpret_cast<ap_sha_win_t *>(p_sha->state);
}

void apSha256Start(ap_sha256_t *p_sha)
{
  ap_sha_win_t *p_win = apShaWin(p_sha);

  // Null handles tell apSha256End what was never opened when one of the calls below fails.
  memset(p_win, 0, sizeof(*p_win));
  // The hash object's memory is left to the provider (Windows 7 and later).
  p_sha->is_ok = BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&p_win->alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
                 BCRYPT_SUCCESS(BCryptCreateHash(p_win->alg, &p_win->hash, nullptr, 0, nullptr, 0, 0));
}

void apSha256Add(ap_sha256_t *p_sha, const void *p_data, size_t length)
{
  ap_sha_win_t  *p_win = apShaWin(p_sha);
  const uint8_t *p     = static_cast<const uint8_t *>(p_data);

  while (p_sha->is_ok && length > 0)
  {
    // BCryptHashData takes a 32-bit length: 5 GiB goes in as five pieces of 1 GiB.
    ULONG piece = length > 0x40000000 ? 0x40000000 : (ULONG)length;

    // A failure sticks: it ends this loop, turns later adds into no-ops and makes apSha256End
    // return false without writing the digest.
    p_sha->is_ok = BCRYPT_SUCCESS(BCryptHashData(p_win->hash, const_cast<PUCHAR>(p), piece, 0));
    p += piece;
    length -= piece;
  }
}

bool apSha256End(ap_sha256_t *p_sha, uint8_t digest[AP_SHA256_SIZE])
{
  ap_sha_win_t *p_win = apShaWin(p_sha);

  if (p_sha->is_ok)
  {
    p_sha->is_ok = BCRYPT_SUCCESS(BCryptFinishHash(p_win->hash, digest, AP_SHA256_SIZE, 0));
  }
  // Reached on failure too; the hash goes before the provider it was created from.
  if (p_win->hash != nullptr)
  {
    BCryptDestroyHash(p_win->hash);
  }
  if (p_win->alg != nullptr)
  {
    BCryptCloseAlgorithmProvider(p_win->alg, 0);
  }
  memset(p_win, 0, sizeof(*p_win));
  return p_sha->is_ok;
}
