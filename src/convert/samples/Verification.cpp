#include "convert/samples/Verification.h"

#include <cfloat>
#include <cmath>

#include "convert/format/IntervalWalk.h"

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

// One channel block of the track, checked as it is read: its counts and
// interval headers as decoding checks them, and every value against its
// sample. On a value too far from its sample, mismatch is set to its frame.
bool VerifyChannel(Decoder& decoder, TrackWalk& track, const float* samples, const ChannelCheck& check,
                   uint64_t& mismatch) {
  ChannelWalk walk;
  if (!StartTrackChannel(decoder, track, walk)) return false;
  WalkedInterval interval;
  WalkStep step;
  while ((step = NextInterval(decoder, walk, interval)) == WalkStep::Interval) {
    const IntervalHeader& header = interval.header;
    uint32_t at = IntervalMismatch(interval.words, header.compressed, header.frames, samples + interval.firstFrame, check);
    if (at < header.frames) {
      mismatch = interval.firstFrame + at;
      return Fault(decoder, interval.headerOffset, "a value decodes too far from its sample");
    }
  }
  return step == WalkStep::End;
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

// The parts of VerifyConversion, each where the decoder stands: the file
// header with the translation shift, and one track block. False, with the
// fault in decoder.error, on a mismatch.
bool VerifyHeader(Decoder& decoder, const SampleView& table) {
  FileHeader header;
  Version3Layout layout;
  if (!DecodeFileHeader(decoder, header) || !DecodeTranslationShift(decoder, layout)) return false;
  if (header.version != Version3) return Fault(decoder, 0, "not version 3");
  if (header.tracks.size() != table.trackCount || header.frameCount != table.frameCount)
    return Fault(decoder, 4, "track or frame count differs from the source");
  if (layout.shift != table.shift.shift) return Fault(decoder, decoder.offset - 1, "translation shift differs");
  return true;
}

bool VerifyTrackBlock(Decoder& decoder, const SampleView& table, uint32_t track) {
  const uint64_t frames = table.Frames();
  TrackWalk walk;
  if (!StartTrackWalk(decoder, table.frameCount, walk)) return false;
  for (int c = 0; c < ChannelsPerTrack; ++c) {
    const ChannelCheck check = MakeCheck(c < RotationChannels ? RotationScale : table.shift.scale, table.tolerance);
    uint64_t f = frames;
    if (!VerifyChannel(decoder, walk, table.Channel(track, c), check, f)) {
      if (f < frames)
        return Fault(decoder, walk.blockOffset,
                     "track " + std::to_string(track) + " channel " + std::to_string(c) + " frame " +
                         std::to_string(f) + " decodes too far from its sample");
      return false;
    }
  }
  return FinishTrackWalk(decoder, walk);
}

bool VerifyConversion(InputStream& in, const SampleView& table, DecodeError& error) {
  Decoder decoder;
  decoder.in = &in;
  bool ok = VerifyHeader(decoder, table);
  for (uint32_t t = 0; ok && t < table.trackCount; ++t) ok = VerifyTrackBlock(decoder, table, t);
  if (ok) ok = DecodeEnd(decoder);
  if (!ok) error = decoder.error;
  return ok;
}
