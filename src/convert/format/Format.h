// The bytes of the data format, versions 2 and 3: its records and the
// little-endian loads and stores they are read and written with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

constexpr int32_t Version2 = 2;
constexpr int32_t Version3 = 3;
constexpr int ChannelsPerTrack = 7;
constexpr int RotationChannels = 4;
constexpr size_t RawSampleBytes = 20;
constexpr float RotationScale = 32767.0f;
// 1/32767 rounded to single precision; slightly below the true reciprocal.
constexpr float RotationStep = 1.0f / 32767.0f;
constexpr uint8_t CompressedFlag = 0x80;

struct TrackName {
  std::string name;  // raw bytes, no character set implied
};

struct FileHeader {
  int32_t version = 0;
  std::vector<TrackName> tracks;  // track count is tracks.size(), at most 65535
  int32_t frameCount = 0;
};

struct RawSample {
  int16_t rotation[4] = {0, 0, 0, 0};
  float translation[3] = {0.0f, 0.0f, 0.0f};
};

// The 16-bit word that opens every interval.
struct IntervalHeader {
  uint8_t frames = 0;  // bits 0..6
  bool compressed = false;
  uint8_t words = 0;  // header included
};

// Inline: every interval passes through them.
inline uint16_t PackIntervalHeader(const IntervalHeader& header) {
  uint8_t low = static_cast<uint8_t>((header.frames & 0x7F) | (header.compressed ? CompressedFlag : 0));
  return static_cast<uint16_t>(low | (header.words << 8));
}
inline IntervalHeader UnpackIntervalHeader(uint16_t word) {
  IntervalHeader header;
  header.frames = static_cast<uint8_t>(word & 0x7F);
  header.compressed = (word & CompressedFlag) != 0;
  header.words = static_cast<uint8_t>(word >> 8);
  return header;
}

// Single-precision value of a raw rotation component: the product of raw and
// the single-precision step, rounded once to single precision. Both factors
// have at most 16 and 24 significant bits, so the product is exact in double
// precision and the single-precision multiplication rounds it the same way.
inline float RotationValue(int16_t raw) { return static_cast<float>(raw) * RotationStep; }

inline float FloatFromBits(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}
inline uint32_t BitsFromFloat(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

inline uint16_t LoadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t LoadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline void StoreU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void StoreU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// 20 bytes; inline, since the converter decodes every sample of a file with it.
inline RawSample DecodeRawSample(const uint8_t* bytes) {
  RawSample sample;
  for (int c = 0; c < 4; ++c) sample.rotation[c] = static_cast<int16_t>(LoadU16(bytes + 2 * c));
  for (int c = 0; c < 3; ++c) sample.translation[c] = FloatFromBits(LoadU32(bytes + 8 + 4 * c));
  return sample;
}
void EncodeRawSample(const RawSample& sample, uint8_t* bytes);
