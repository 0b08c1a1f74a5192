// The keyed hash that marks this program's own files, against the published
// test vectors (FIPS 180-2 for SHA-256, RFC 4231 for HMAC-SHA-256), fed
// whole and in uneven pieces so that the block boundaries are crossed.
#include <gtest/gtest.h>

#include <string>

#include "platform/Sha256.h"

namespace {

// Each byte gives two lowercase digits, high half first, so 0xba becomes "ba", the form in which
// the expected digests are written.
std::string Hex(const uint8_t* bytes, size_t size) {
  static const char Digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text += Digits[bytes[i] >> 4];
    text += Digits[bytes[i] & 15];
  }
  return text;
}

// Start, add, finish: `piece` must not be zero, or the loop would never advance. Empty data makes
// no add call, so its digest comes from start and finish alone.
std::string Sha256Hex(const std::string& data, size_t piece) {
  Sha256 hash;
  StartSha256(hash);
  // The minimum cuts the last piece to what is left: 56 bytes by 63 is one call of 56.
  for (size_t at = 0; at < data.size(); at += piece) AddToSha256(hash, data.data() + at, std::min(piece, data.size() - at));
  uint8_t digest[Sha256Bytes];
  FinishSha256(hash, digest);
  return Hex(digest, sizeof digest);
}

// Only the data is cut into pieces; the key goes in whole at the start.
std::string HmacHex(const std::string& key, const std::string& data, size_t piece) {
  HmacSha256 mac;
  StartHmac(mac, key.data(), key.size());
  for (size_t at = 0; at < data.size(); at += piece) AddToHmac(mac, data.data() + at, std::min(piece, data.size() - at));
  uint8_t digest[Sha256Bytes];
  FinishHmac(mac, digest);
  return Hex(digest, sizeof digest);
}

// Sizes around the 64-byte block of SHA-256. By 7, nine pieces fill 63 bytes and the tenth
// straddles the boundary; 1000000 passes even the longest message in one call.
const size_t Pieces[] = {1, 7, 63, 64, 65, 1000000};

TEST(KeyedHash, Sha256MatchesThePublishedVectors) {
  // The 56-byte message leaves too little of its block for the padding and length, which spill
  // into a second block.
  const struct {
    std::string data;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases)
    for (size_t piece : Pieces) EXPECT_EQ(Sha256Hex(c.data, piece), c.digest) << c.data.size() << " bytes by " << piece;
}

TEST(KeyedHash, HmacMatchesThePublishedVectors) {
  const struct {
    std::string key, data;
    const char* mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      // A key longer than a block is hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases)
    for (size_t piece : Pieces) EXPECT_EQ(HmacHex(c.key, c.data, piece), c.mac) << c.data << " by " << piece;
}

TEST(KeyedHash, DigestsCompareByEveryByte) {
  uint8_t a[Sha256Bytes] = {}, b[Sha256Bytes] = {};
  EXPECT_TRUE(SameDigest(a, b, sizeof a));
  // First, middle and last byte, so a comparison that stops short at either end fails here.
  for (size_t i : {size_t{0}, size_t{17}, Sha256Bytes - 1}) {
    b[i] = 1;
    EXPECT_FALSE(SameDigest(a, b, sizeof a)) << i;
    // Restored so that the next round differs in one byte only; otherwise the earlier difference
    // would hide a byte that is not compared.
    b[i] = 0;
  }
}

}  // namespace
