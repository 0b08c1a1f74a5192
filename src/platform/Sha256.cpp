/*
 * Computes SHA-256 digests and HMAC tags over data that may arrive in pieces, and compares
 * digests. Each hash carries its state between calls: the chaining words, a partly filled 64-byte
 * block and the byte count. Start must come first, then any number of Adds, then one Finish, which
 * uses the state up, so another message needs a new Start. The HMAC functions run on the same
 * hash, one inner pass over the message and one outer pass over its digest.
 */
#include "platform/Sha256.h"

#include <cstring>

namespace {

constexpr uint32_t RoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Bits must stay within 1 to 31, since a shift by 32 is undefined; the callers here pass 2 to 25.
uint32_t RotateRight(uint32_t value, int bits) { return (value >> bits) | (value << (32 - bits)); }

void Compress(uint32_t state[8], const uint8_t block[64]) {
  uint32_t w[64];
  // Bytes are read big-endian whatever the host's order: 61 62 63 80 becomes 0x61626380. Widening
  // before the shift keeps a high byte from overflowing int.
  for (int i = 0; i < 16; ++i)
    w[i] = uint32_t{block[4 * i]} << 24 | uint32_t{block[4 * i + 1]} << 16 | uint32_t{block[4 * i + 2]} << 8 |
           uint32_t{block[4 * i + 3]};
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 = RotateRight(w[i - 15], 7) ^ RotateRight(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = RotateRight(w[i - 2], 17) ^ RotateRight(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4], f = state[5], g = state[6],
           h = state[7];
  for (int i = 0; i < 64; ++i) {
    const uint32_t s1 = RotateRight(e, 6) ^ RotateRight(e, 11) ^ RotateRight(e, 25);
    const uint32_t choice = (e & f) ^ (~e & g);
    const uint32_t t1 = h + s1 + choice + RoundConstants[i] + w[i];
    const uint32_t s0 = RotateRight(a, 2) ^ RotateRight(a, 13) ^ RotateRight(a, 22);
    const uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
    const uint32_t t2 = s0 + majority;
    // The order matters: each variable takes its neighbour's old value, so e must be set before d
    // is overwritten.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

}  // namespace

void StartSha256(Sha256& hash) {
  static const uint32_t Initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::memcpy(hash.state, Initial, sizeof Initial);
  hash.blockUsed = 0;
  hash.totalBytes = 0;
}

void AddToSha256(Sha256& hash, const void* data, size_t size) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  hash.totalBytes += size;
  // Between calls blockUsed stays below 64. With 10 bytes held and 100 arriving, 54 fill the
  // block, it is compressed, and 46 are kept.
  if (hash.blockUsed > 0) {
    const size_t take = size < 64 - hash.blockUsed ? size : 64 - hash.blockUsed;
    std::memcpy(hash.block + hash.blockUsed, bytes, take);
    hash.blockUsed += take;
    bytes += take;
    size -= take;
    if (hash.blockUsed < 64) return;
    Compress(hash.state, hash.block);
    hash.blockUsed = 0;
  }
  for (; size >= 64; bytes += 64, size -= 64) Compress(hash.state, bytes);
  std::memcpy(hash.block, bytes, size);
  hash.blockUsed = size;
}

void FinishSha256(Sha256& hash, uint8_t digest[Sha256Bytes]) {
  // Taken before the padding is added, because AddToSha256 counts those bytes too.
  const uint64_t bits = hash.totalBytes * 8;
  uint8_t padding[72] = {0x80};
  // The padding must end on a block boundary with 8 bytes left for the length. With 55 bytes held,
  // 1 byte is enough; with 56 it takes 64 and spills into a second block, filling all 72.
  const size_t padBytes = (hash.blockUsed < 56 ? 56 : 120) - hash.blockUsed;
  for (int i = 0; i < 8; ++i) padding[padBytes + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  AddToSha256(hash, padding, padBytes + 8);
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(hash.state[i] >> (24 - 8 * j));
}

void StartHmac(HmacSha256& mac, const void* key, size_t keySize) {
  uint8_t block[64] = {0};
  // A key over 64 bytes is replaced by its 32-byte digest; a shorter one keeps the zeros behind
  // it.
  if (keySize > sizeof block) {
    Sha256 hashed;
    StartSha256(hashed);
    AddToSha256(hashed, key, keySize);
    FinishSha256(hashed, block);
  } else if (keySize > 0) {
    std::memcpy(block, key, keySize);
  }
  uint8_t innerKey[64];
  for (int i = 0; i < 64; ++i) {
    innerKey[i] = block[i] ^ 0x36;
    mac.outerKey[i] = block[i] ^ 0x5c;
  }
  StartSha256(mac.inner);
  AddToSha256(mac.inner, innerKey, sizeof innerKey);
}

void AddToHmac(HmacSha256& mac, const void* data, size_t size) { AddToSha256(mac.inner, data, size); }

void FinishHmac(HmacSha256& mac, uint8_t digest[Sha256Bytes]) {
  uint8_t innerDigest[Sha256Bytes];
  FinishSha256(mac.inner, innerDigest);
  Sha256 outer;
  StartSha256(outer);
  AddToSha256(outer, mac.outerKey, sizeof mac.outerKey);
  AddToSha256(outer, innerDigest, sizeof innerDigest);
  FinishSha256(outer, digest);
}

bool SameDigest(const uint8_t* a, const uint8_t* b, size_t size) {
  uint8_t difference = 0;
  // Differences are gathered without an early exit, so the loop's length doesn't depend on where
  // the digests differ.
  for (size_t i = 0; i < size; ++i) difference |= static_cast<uint8_t>(a[i] ^ b[i]);
  return difference == 0;
}
