// The decoded samples of some tracks of a file, as the encoding and the
// check read them, and the translation shift and tolerance they are encoded
// with: a plain view that the sample table, or any piece of it, gives.
#pragma once

#include <cstdint>

#include "convert/format/Format.h"

constexpr float MinTolerance = 1.0f / 32768.0f;  // 2^-15

struct TranslationShift {
  int bitCount = 0;    // bits of the integer part of the largest translation magnitude
  uint8_t shift = 15;  // fraction bits of the translation channels
  float scale = 32767.0f;
};

// Per track, its seven channels one after the other, each channel's values
// in frame order; track t of the view is values' t-th block.
struct SampleView {
  const float* values = nullptr;
  uint32_t trackCount = 0;
  int32_t frameCount = 0;  // as stored; 0 or less holds no samples
  TranslationShift shift;
  float tolerance = MinTolerance;

  uint64_t Frames() const { return frameCount > 0 ? static_cast<uint64_t>(frameCount) : 0; }
  const float* Channel(uint32_t track, int channel) const {
    return values + (uint64_t{track} * ChannelsPerTrack + static_cast<uint64_t>(channel)) * Frames();
  }
};
