// SHA-256 through the platform's library, against the standard's test
// vectors (FIPS 180-2 and the NIST examples): one block, two blocks, the
// empty message, a million bytes fed in pieces that straddle the blocks.
#include <gtest/gtest.h>

#include <string>

#include "ap_sha.h"

namespace {

TEST(Sha256, StandardTestVectors)
{
  const std::pair<std::string, const char *> cases[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
  };
  for (const auto &c : cases)
  {
    EXPECT_EQ(apSha256Hex(c.first.data(), c.first.size()), c.second) << "\"" << c.first << "\"";
  }
}

TEST(Sha256, AMillionBytesInPiecesAsOneMessage)
{
  std::string piece(997, 'a');  // no multiple of the 64-byte block
  ap_sha256_t sha;
  uint8_t     digest[AP_SHA256_SIZE];
  size_t      left = 1000000;

  apSha256Start(&sha);
  while (left > 0)
  {
    size_t len = left < piece.size() ? left : piece.size();
    apSha256Add(&sha, piece.data(), len);
    left -= len;
  }
  ASSERT_TRUE(apSha256End(&sha, digest));
  EXPECT_EQ(apSha256HexOf(digest), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
