#include "convert/Decoder.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "convert/StreamConverter.h"

namespace {

bool Fault(Decoder& decoder, uint64_t offset, const std::string& message) {
  decoder.error.offset = offset;
  decoder.error.message = message;
  return false;
}

// A read of what that found the end of the input, or an error.
bool ReadFault(Decoder& decoder, const char* what) {
  return Fault(decoder, decoder.offset, decoder.in->failed ? std::string("read error") : std::string("truncated ") + what);
}

bool Read(Decoder& decoder, void* data, size_t size, const char* what) {
  if (!ReadBytes(*decoder.in, data, size)) return ReadFault(decoder, what);
  decoder.offset += size;
  return true;
}

bool Read16(Decoder& decoder, uint16_t& value, const char* what) {
  uint8_t bytes[2];
  if (!Read(decoder, bytes, 2, what)) return false;
  value = LoadU16(bytes);
  return true;
}

bool Read32(Decoder& decoder, uint32_t& value, const char* what) {
  uint8_t bytes[4];
  if (!Read(decoder, bytes, 4, what)) return false;
  value = LoadU32(bytes);
  return true;
}

// Why an interval header fails ReadIntervalHeader's checks.
bool IntervalHeaderFault(Decoder& decoder, uint64_t headerOffset, const IntervalHeader& header, uint32_t wordsLeft) {
  if (header.frames == 0) return Fault(decoder, headerOffset, "interval of no frames");
  uint32_t expectedWords = header.compressed ? 2u : header.frames + 1u;
  if (header.words != expectedWords)
    return Fault(decoder, headerOffset,
                 std::string(header.compressed ? "compressed" : "data") + " interval header with " +
                     std::to_string(header.words) + " words for " + std::to_string(header.frames) +
                     (header.frames == 1 ? " frame" : " frames"));
  if (header.words > wordsLeft) return Fault(decoder, headerOffset, "interval reaches past its channel block");
  return Fault(decoder, headerOffset, "intervals cover more frames than the file has");
}

// Reads an interval header, which must hold frames, the number of words its
// kind has for them, and no more words or frames than are left.
inline bool ReadIntervalHeader(Decoder& decoder, uint32_t wordsLeft, uint32_t framesLeft, IntervalHeader& header) {
  const uint64_t headerOffset = decoder.offset;
  uint16_t word;
  if (!Read16(decoder, word, "interval")) return false;
  header = UnpackIntervalHeader(word);
  if (header.frames != 0 && header.words == (header.compressed ? 2u : header.frames + 1u) &&
      header.words <= wordsLeft && header.frames <= framesLeft)
    return true;
  return IntervalHeaderFault(decoder, headerOffset, header, wordsLeft);
}

inline bool CheckBlockCovers(Decoder& decoder, uint64_t blockOffset, uint32_t frame, uint32_t frames) {
  if (frame == frames) return true;
  return Fault(decoder, blockOffset,
               "channel block covers " + std::to_string(frame) + " of " + std::to_string(frames) + " frames");
}

// The intervals of one channel block; frame counts the frames of the complete
// intervals read so far.
bool DecodeIntervals(Decoder& decoder, int32_t frameCount, DecodedChannel& channel, uint32_t& frame) {
  uint64_t blockOffset = decoder.offset;
  if (!Read16(decoder, channel.wordCount, "channel block")) return false;
  channel.intervals.clear();
  const uint32_t frames = frameCount > 0 ? static_cast<uint32_t>(frameCount) : 0;
  // Grown interval by interval, never to more than the block holds: the
  // frame count is claimed by the file and not to be trusted.
  channel.quantized.clear();
  uint32_t wordsLeft = channel.wordCount;
  while (wordsLeft > 0) {
    IntervalHeader header;
    if (!ReadIntervalHeader(decoder, wordsLeft, frames - frame, header)) return false;
    channel.intervals.push_back({frame, header.frames, header.compressed});
    channel.quantized.resize(frame + header.frames);
    if (header.compressed) {
      uint16_t value;
      if (!Read16(decoder, value, "interval")) return false;
      std::fill_n(channel.quantized.begin() + frame, header.frames, static_cast<int16_t>(value));
    } else {
      uint8_t bytes[2 * 127];
      if (!Read(decoder, bytes, 2u * header.frames, "interval")) return false;
      int16_t* out = channel.quantized.data() + frame;
      for (uint32_t i = 0; i < header.frames; ++i) out[i] = static_cast<int16_t>(LoadU16(bytes + 2 * i));
    }
    frame += header.frames;
    wordsLeft -= header.words;
  }
  return CheckBlockCovers(decoder, blockOffset, frame, frames);
}

bool DecodeChannel(Decoder& decoder, int32_t frameCount, DecodedChannel& channel) {
  uint32_t frame = 0;
  if (DecodeIntervals(decoder, frameCount, channel, frame)) return true;
  // After a fault the channel holds the values of its complete intervals only.
  channel.quantized.resize(frame);
  return false;
}

}  // namespace

bool DecodeFileHeader(Decoder& decoder, FileHeader& header) {
  uint32_t version;
  if (!Read32(decoder, version, "file header")) return false;
  header.version = static_cast<int32_t>(version);
  if (header.version != Version2 && header.version != Version3)
    return Fault(decoder, 0, "unknown version " + std::to_string(header.version));
  uint16_t trackCount;
  if (!Read16(decoder, trackCount, "file header")) return false;
  header.tracks.clear();
  header.tracks.reserve(trackCount);
  for (uint32_t t = 0; t < trackCount; ++t) {
    uint16_t length;
    if (!Read16(decoder, length, "track name")) return false;
    TrackName name;
    name.name.resize(length);
    if (length > 0 && !Read(decoder, &name.name[0], length, "track name")) return false;
    header.tracks.push_back(std::move(name));
  }
  uint32_t frames;
  if (!Read32(decoder, frames, "file header")) return false;
  header.frameCount = static_cast<int32_t>(frames);
  return true;
}

bool DecodeVersion2Frame(Decoder& decoder, uint16_t trackCount, std::vector<RawSample>& samples) {
  samples.resize(trackCount);
  for (uint32_t t = 0; t < trackCount; ++t) {
    uint8_t raw[RawSampleBytes];
    if (!Read(decoder, raw, RawSampleBytes, "sample")) return false;
    samples[t] = DecodeRawSample(raw);
  }
  return true;
}

bool DecodeTranslationShift(Decoder& decoder, Version3Layout& layout) {
  uint64_t at = decoder.offset;
  if (!Read(decoder, &layout.shift, 1, "translation shift")) return false;
  if (layout.shift < 1 || layout.shift > 15)
    return Fault(decoder, at, "translation shift " + std::to_string(layout.shift) + " outside 1 to 15");
  layout.translationScale = static_cast<float>((1 << layout.shift) - 1);
  return true;
}

bool DecodeTrack(Decoder& decoder, int32_t frameCount, DecodedTrack& track) {
  uint64_t trackOffset = decoder.offset;
  if (!Read16(decoder, track.wordCount, "track block")) return false;
  uint32_t sum = 0;
  for (DecodedChannel& channel : track.channels) {
    if (!DecodeChannel(decoder, frameCount, channel)) return false;
    sum += channel.wordCount;
  }
  if (sum != track.wordCount)
    return Fault(decoder, trackOffset,
                 "track block count " + std::to_string(track.wordCount) + " but its channels hold " +
                     std::to_string(sum) + " words");
  return true;
}


namespace {
// The part of ValueBound that one channel shares, kept apart so that the
// check of every value does not divide again; same operations, same order.
double ChannelBound(float tolerance, float scale) { return tolerance * 0.5 + 1.0 / scale; }
double BoundFrom(double channelBound, float tolerance, float sample) {
  double magnitude = std::fabs(static_cast<double>(sample)) + tolerance;
  return channelBound + 4.0 * FLT_EPSILON * magnitude + FLT_MIN;
}

// The checks that one channel shares.
struct ChannelCheck {
  float scale = 1.0f;
  float tolerance = 0.0f;
  float quick = 0.0f;
  float reciprocal = 1.0f;
};

ChannelCheck MakeCheck(float scale, float tolerance) {
  ChannelCheck check;
  check.scale = scale;
  check.tolerance = tolerance;
  // The bound grows with the sample's magnitude, so the bound at 0 holds for
  // all. A test in single precision, which runs on whole vectors, gets room
  // for its roundings: a decoded value formed in single precision lies within
  // 2^-8 / scale of the exact one, and that bound is at least 1 / scale, so a
  // difference within it times (1 - 2^-7) is within it exactly.
  const double least = BoundFrom(ChannelBound(tolerance, scale), tolerance, 0.0f);
  check.quick = static_cast<float>(least * (1.0 - 0x1p-7));
  check.reciprocal = static_cast<float>(1.0 / scale);
  return check;
}

// The first of an interval's frames whose stored value lies too far from its
// sample, or frames when none does. words holds the interval's little-endian
// words after its header: one per frame, or the one compressed value.
uint32_t IntervalMismatch(const uint8_t* words, bool compressed, uint32_t frames, const float* samples,
                          const ChannelCheck& check) {
  const int16_t shared = static_cast<int16_t>(LoadU16(words));
  const float sharedValue = static_cast<float>(DecodedValue(shared, check.scale));
  // The interval is tested whole, without branches (a NaN sample fails);
  // only the values of an interval that fails go one by one to the exact test.
  int outside = 0;
  if (compressed) {
    for (uint32_t i = 0; i < frames; ++i) outside |= std::fabs(sharedValue - samples[i]) <= check.quick ? 0 : 1;
  } else {
    for (uint32_t i = 0; i < frames; ++i) {
      const float decoded = static_cast<float>(static_cast<int16_t>(LoadU16(words + 2 * i))) * check.reciprocal;
      outside |= std::fabs(decoded - samples[i]) <= check.quick ? 0 : 1;
    }
  }
  if (!outside) return frames;
  for (uint32_t i = 0; i < frames; ++i) {
    const int16_t word = compressed ? shared : static_cast<int16_t>(LoadU16(words + 2 * i));
    const float decoded = compressed ? sharedValue : static_cast<float>(word) * check.reciprocal;
    if (std::fabs(decoded - samples[i]) <= check.quick) continue;
    if (!DecodedWithinBound(word, check.scale, check.tolerance, samples[i])) return i;
  }
  return frames;
}

// One channel block, checked as it is read: its counts and interval headers
// as DecodeIntervals checks them, and every value against its sample.
bool VerifyChannel(Decoder& decoder, uint32_t frames, const float* samples, const ChannelCheck& check,
                   uint16_t& wordCount, uint64_t& mismatch) {
  mismatch = frames;
  uint64_t blockOffset = decoder.offset;
  if (!Read16(decoder, wordCount, "channel block")) return false;
  uint32_t wordsLeft = wordCount, frame = 0;
  uint8_t scratch[2 * 127];
  while (wordsLeft > 0) {
    uint64_t headerOffset = decoder.offset;
    IntervalHeader header;
    if (!ReadIntervalHeader(decoder, wordsLeft, frames - frame, header)) return false;
    const size_t bytes = 2u * (header.words - 1u);
    const uint8_t* values = ReadSpan(*decoder.in, scratch, bytes);
    if (!values) return ReadFault(decoder, "interval");
    decoder.offset += bytes;
    uint32_t at = IntervalMismatch(values, header.compressed, header.frames, samples + frame, check);
    if (at < header.frames) {
      mismatch = frame + at;
      return Fault(decoder, headerOffset, "a value decodes too far from its sample");
    }
    frame += header.frames;
    wordsLeft -= header.words;
  }
  return CheckBlockCovers(decoder, blockOffset, frame, frames);
}
}  // namespace

double ValueBound(float tolerance, float scale, float sample) {
  // Half the band, one quantization step, and the roundings of the mean and
  // of the band's bounds to single precision.
  return BoundFrom(ChannelBound(tolerance, scale), tolerance, sample);
}

bool DecodedWithinBound(int16_t quantized, float scale, float tolerance, float sample) {
  if (std::isnan(sample)) return quantized == 0;
  return std::fabs(DecodedValue(quantized, scale) - sample) <= ValueBound(tolerance, scale, sample);
}

bool DecodeEnd(Decoder& decoder) {
  uint8_t extra;
  if (ReadBytes(*decoder.in, &extra, 1)) return Fault(decoder, decoder.offset, "bytes after the last track block");
  if (decoder.in->failed) return Fault(decoder, decoder.offset, "read error");
  return true;
}

namespace {

bool CheckFault(DecodeError& error, uint64_t offset, const std::string& message) {
  error.offset = offset;
  error.message = message;
  return false;
}

}  // namespace

// False, with the fault in decoder.error, on a mismatch.
bool VerifyHeader(Decoder& decoder, const SampleTable& table) {
  FileHeader header;
  Version3Layout layout;
  if (!DecodeFileHeader(decoder, header) || !DecodeTranslationShift(decoder, layout)) return false;
  if (header.version != Version3) return CheckFault(decoder.error, 0, "not version 3");
  if (header.tracks.size() != table.trackCount || header.frameCount != table.frameCount)
    return CheckFault(decoder.error, 4, "track or frame count differs from the source");
  if (layout.shift != table.shift.shift) return CheckFault(decoder.error, decoder.offset - 1, "translation shift differs");
  return true;
}

bool VerifyTrackBlock(Decoder& decoder, const SampleTable& table, uint32_t track) {
  const uint64_t frames = table.Frames();
  const uint64_t trackOffset = decoder.offset;
  uint16_t trackWords;
  if (!Read16(decoder, trackWords, "track block")) return false;
  uint32_t sum = 0;
  for (int c = 0; c < ChannelsPerTrack; ++c) {
    const ChannelCheck check = MakeCheck(c < RotationChannels ? RotationScale : table.shift.scale, table.tolerance);
    const float* samples = table.values.get() + (uint64_t{track} * ChannelsPerTrack + c) * frames;
    uint16_t channelWords = 0;
    uint64_t f = frames;
    if (!VerifyChannel(decoder, static_cast<uint32_t>(frames), samples, check, channelWords, f)) {
      if (f < frames)
        return CheckFault(decoder.error, trackOffset,
                          "track " + std::to_string(track) + " channel " + std::to_string(c) + " frame " +
                              std::to_string(f) + " decodes too far from its sample");
      return false;
    }
    sum += channelWords;
  }
  if (sum != trackWords)
    return CheckFault(decoder.error, trackOffset,
                      "track block count " + std::to_string(trackWords) + " but its channels hold " +
                          std::to_string(sum) + " words");
  return true;
}

bool VerifyConversion(InputStream& in, const SampleTable& table, DecodeError& error) {
  Decoder decoder;
  decoder.in = &in;
  bool ok = VerifyHeader(decoder, table);
  for (uint32_t t = 0; ok && t < table.trackCount; ++t) ok = VerifyTrackBlock(decoder, table, t);
  uint8_t extra;
  if (ok && ReadBytes(in, &extra, 1)) ok = CheckFault(decoder.error, decoder.offset, "bytes after the last track block");
  if (!ok) error = decoder.error;
  return ok;
}
