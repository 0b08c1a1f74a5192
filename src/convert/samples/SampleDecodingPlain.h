// The plain form of the sample decoding: one sample at a time. It is the
// reference that the SSE2 form must equal value for value, and the form
// that every processor without SSE2 (or a ZOR_FORCE_SCALAR build) runs.
#pragma once

#include <cmath>
#include <cstdint>

#include "convert/format/Format.h"
#include "convert/samples/SampleRules.h"

inline bool DecodeSampleFramesPlain(const uint8_t* raw, size_t frameBytes, uint64_t first, uint64_t count,
                                    uint32_t trackCount, uint64_t frames, float* values, float& largest) {
  for (uint64_t f = first; f < first + count; ++f, raw += frameBytes) {
    float* slot = values + f;
    const uint8_t* at = raw;
    for (uint32_t t = 0; t < trackCount; ++t, at += RawSampleBytes, slot += frames * ChannelsPerTrack) {
      const RawSample sample = DecodeRawSample(at);
      if (RawRotationFails(sample.rotation)) return false;
      for (int c = 0; c < 4; ++c) slot[c * frames] = RotationValue(sample.rotation[c]);
      for (int c = 0; c < 3; ++c) {
        slot[(4 + c) * frames] = sample.translation[c];
        const float magnitude = std::fabs(sample.translation[c]);
        if (largest < magnitude) largest = magnitude;  // a NaN never replaces it
      }
    }
  }
  return true;
}

inline bool ScanSamplesPlain(const uint8_t* raw, uint64_t count, float& largest) {
  for (uint64_t i = 0; i < count; ++i, raw += RawSampleBytes) {
    const RawSample sample = DecodeRawSample(raw);
    if (RawRotationFails(sample.rotation)) return false;
    for (float component : sample.translation) {
      const float magnitude = std::fabs(component);
      if (largest < magnitude) largest = magnitude;
    }
  }
  return true;
}
