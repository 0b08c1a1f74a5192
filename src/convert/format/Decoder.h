// Reading data files: the version-2 header and samples, and the whole of
// version 3, with every count and interval header checked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "convert/format/Format.h"
#include "convert/format/Streams.h"

struct DecodeError {
  uint64_t offset = 0;  // byte offset in the file where the fault was found
  std::string message;
};

// Notes a fault in error and returns false, so that a check can end with it.
// Every fault of decoding, of verification and of the inspector is made here.
inline bool Fault(DecodeError& error, uint64_t offset, const std::string& message) {
  error.offset = offset;
  error.message = message;
  return false;
}

// A stream being decoded, with its byte offset for messages.
struct Decoder {
  InputStream* in = nullptr;
  uint64_t offset = 0;
  DecodeError error;
};

inline bool Fault(Decoder& decoder, uint64_t offset, const std::string& message) {
  return Fault(decoder.error, offset, message);
}

// The version, track names and frame count of either version.
bool DecodeFileHeader(Decoder& decoder, FileHeader& header);

// Version 2: the samples of one frame, one per track.
bool DecodeVersion2Frame(Decoder& decoder, uint16_t trackCount, std::vector<RawSample>& samples);

struct DecodedInterval {
  uint32_t firstFrame = 0;
  uint8_t frames = 0;
  bool compressed = false;
};

struct DecodedChannel {
  uint16_t wordCount = 0;
  std::vector<int16_t> quantized;  // one word per frame, a compressed value repeated
  std::vector<DecodedInterval> intervals;
};

struct DecodedTrack {
  uint16_t wordCount = 0;
  DecodedChannel channels[ChannelsPerTrack];
};

struct Version3Layout {
  uint8_t shift = 0;
  float translationScale = 0.0f;
  float Scale(int channel) const { return channel < RotationChannels ? RotationScale : translationScale; }
};

// After a version-3 file header: the translation shift (1 to 15).
bool DecodeTranslationShift(Decoder& decoder, Version3Layout& layout);
// One track block whose channels must each cover frameCount frames.
bool DecodeTrack(Decoder& decoder, int32_t frameCount, DecodedTrack& track);

inline double DecodedValue(int16_t quantized, float scale) { return quantized / static_cast<double>(scale); }

// After the last track block: fails when any byte follows it.
bool DecodeEnd(Decoder& decoder);
