// SHA-256 and HMAC-SHA-256, small and plain: the mark that proves a file
// named like one of this program's own was made by a run of this user
// (a keyed hash over what binds it to its file), where a checksum would
// prove nothing that anyone else couldn't compute too.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t Sha256Bytes = 32;

struct Sha256 {
  uint32_t state[8];
  uint8_t block[64];
  size_t blockUsed = 0;
  uint64_t totalBytes = 0;
};

void StartSha256(Sha256& hash);
void AddToSha256(Sha256& hash, const void* data, size_t size);
void FinishSha256(Sha256& hash, uint8_t digest[Sha256Bytes]);

// HMAC over SHA-256 with a key of any length.
struct HmacSha256 {
  Sha256 inner;
  uint8_t outerKey[64];
};

void StartHmac(HmacSha256& mac, const void* key, size_t keySize);
void AddToHmac(HmacSha256& mac, const void* data, size_t size);
void FinishHmac(HmacSha256& mac, uint8_t digest[Sha256Bytes]);

// Compares two digests in time that doesn't depend on where they differ.
bool SameDigest(const uint8_t* a, const uint8_t* b, size_t size);
