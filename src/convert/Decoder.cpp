#include "convert/Decoder.h"

#include <cfloat>
#include <cmath>


namespace {

bool Fault(Decoder& decoder, uint64_t offset, const std::string& message) {
  return Fault(decoder.error, offset, message);
}

// A read of what that found the end of the input, or an error.
bool ReadFault(Decoder& decoder, const char* what) {
  // No bytes can mean two things, and only the stream's failed flag tells an I/O error from a
  // plain end of input.
  return Fault(decoder, decoder.offset, decoder.in->failed ? std::string("read error") : std::string("truncated ") + what);
}

bool Read(Decoder& decoder, void* data, size_t size, const char* what) {
  if (!ReadBytes(*decoder.in, data, size)) return ReadFault(decoder, what);
  // Moved only once the whole item is in, so a fault names the offset where the item starts, not
  // where the bytes ran out.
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
  // These tests repeat ReadIntervalHeader's in the same order, so the first that holds names the
  // fault. The last return needs no test: too many frames is all that is left.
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
  // The word count includes the header itself: 3 frames of data need 1 + 3 = 4 words, while a
  // compressed interval has 2 whatever its frames. A count that passes is thus at least 2, so
  // NextInterval can subtract the header without wrapping.
  if (header.frames != 0 && header.words == (header.compressed ? 2u : header.frames + 1u) &&
      header.words <= wordsLeft && header.frames <= framesLeft)
    return true;
  return IntervalHeaderFault(decoder, headerOffset, header, wordsLeft);
}

// One channel block, interval by interval: its count word, then each
// interval's header, checked, and its value words. Decoding and verification
// both read channels through it, so they accept the same blocks.
struct ChannelWalk {
  uint64_t blockOffset = 0;
  uint16_t wordCount = 0;
  uint32_t frames = 0;     // the frames the block must cover
  uint32_t wordsLeft = 0;  // of the block, after the intervals walked
  uint32_t frame = 0;      // first frame of the next interval
  uint8_t scratch[2 * 127];
};

// The interval just walked: its header, where it stands in the file and in
// the channel, and its little-endian words after the header (one per frame,
// or the one compressed value), valid until the next read.
struct WalkedInterval {
  IntervalHeader header;
  uint64_t headerOffset = 0;
  uint32_t firstFrame = 0;
  const uint8_t* words = nullptr;
};

enum class WalkStep { Interval, End, Fault };

bool StartChannelWalk(Decoder& decoder, int32_t frameCount, ChannelWalk& walk) {
  walk.blockOffset = decoder.offset;
  // A negative count becomes 0, and then only a block of no words passes, as an interval must hold
  // at least one frame.
  walk.frames = frameCount > 0 ? static_cast<uint32_t>(frameCount) : 0;
  walk.frame = 0;
  if (!Read16(decoder, walk.wordCount, "channel block")) return false;
  walk.wordsLeft = walk.wordCount;
  return true;
}

// The next interval, or End once the block's words are used up and its
// intervals cover its frames exactly.
WalkStep NextInterval(Decoder& decoder, ChannelWalk& walk, WalkedInterval& interval) {
  // A block ends when its words run out, and its frames must come out even. With 5 frames in 6
  // words, a data interval of 3 frames takes 4 words and a compressed one of 2 frames takes 2:
  // wordsLeft goes 6, 2, 0 and frame 0, 3, 5, which gives End. A block of the first interval alone
  // would fault with 3 of 5 frames.
  if (walk.wordsLeft == 0) {
    if (walk.frame == walk.frames) return WalkStep::End;
    Fault(decoder, walk.blockOffset,
          "channel block covers " + std::to_string(walk.frame) + " of " + std::to_string(walk.frames) + " frames");
    return WalkStep::Fault;
  }
  interval.headerOffset = decoder.offset;
  if (!ReadIntervalHeader(decoder, walk.wordsLeft, walk.frames - walk.frame, interval.header)) return WalkStep::Fault;
  const size_t bytes = 2u * (interval.header.words - 1u);
  interval.words = ReadSpan(*decoder.in, walk.scratch, bytes);
  if (!interval.words) {
    ReadFault(decoder, "interval");
    return WalkStep::Fault;
  }
  decoder.offset += bytes;
  interval.firstFrame = walk.frame;
  walk.frame += interval.header.frames;
  walk.wordsLeft -= interval.header.words;
  return WalkStep::Interval;
}

bool CheckTrackSum(Decoder& decoder, uint64_t trackOffset, uint16_t trackWords, uint32_t channelWords) {
  // The sum is 32 bits wide, so channels that add up to 65537 words don't wrap round to match a
  // stored count of 1.
  if (channelWords == trackWords) return true;
  return Fault(decoder, trackOffset,
               "track block count " + std::to_string(trackWords) + " but its channels hold " +
                   std::to_string(channelWords) + " words");
}

// One track block, its channels walked in order between Start and Finish.
struct TrackWalk {
  uint64_t blockOffset = 0;
  uint16_t wordCount = 0;
  int32_t frameCount = 0;     // each channel must cover these frames
  uint32_t channelWords = 0;  // the count words of the channel blocks begun
};

// Reads the track's count word where the decoder stands.
bool StartTrackWalk(Decoder& decoder, int32_t frameCount, TrackWalk& track) {
  track.blockOffset = decoder.offset;
  track.frameCount = frameCount;
  track.channelWords = 0;
  return Read16(decoder, track.wordCount, "track block");
}

// Begins the next channel block: reads its count word and adds it to the
// track's sum. Its intervals then follow through NextInterval.
bool StartTrackChannel(Decoder& decoder, TrackWalk& track, ChannelWalk& walk) {
  if (!StartChannelWalk(decoder, track.frameCount, walk)) return false;
  track.channelWords += walk.wordCount;
  return true;
}

// After the last channel block: the channels' counts must add up to the
// track's.
bool FinishTrackWalk(Decoder& decoder, const TrackWalk& track) {
  return CheckTrackSum(decoder, track.blockOffset, track.wordCount, track.channelWords);
}

// After a fault the channel holds the values of its complete intervals only.
bool DecodeChannel(Decoder& decoder, TrackWalk& track, DecodedChannel& channel) {
  channel.intervals.clear();
  // Grown interval by interval, never to more than the block holds: the
  // frame count is claimed by the file and not to be trusted.
  channel.quantized.clear();
  ChannelWalk walk;
  if (!StartTrackChannel(decoder, track, walk)) return false;
  channel.wordCount = walk.wordCount;
  WalkedInterval interval;
  WalkStep step;
  while ((step = NextInterval(decoder, walk, interval)) == WalkStep::Interval) {
    const IntervalHeader& header = interval.header;
    channel.intervals.push_back({interval.firstFrame, header.frames, header.compressed});
    // NextInterval has already moved walk.frame past this interval, so the resize makes room for
    // exactly its frames. The pointer is taken afterwards because growing may move the storage.
    channel.quantized.resize(walk.frame);
    int16_t* out = channel.quantized.data() + interval.firstFrame;
    // A compressed interval reads the value at byte 0 for every frame; in a data interval, frame 2
    // reads bytes 4 and 5.
    for (uint32_t i = 0; i < header.frames; ++i)
      out[i] = static_cast<int16_t>(LoadU16(interval.words + (header.compressed ? 0 : 2 * i)));
  }
  return step == WalkStep::End;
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
  // Taken as signed and not checked here: a negative count passes, and StartChannelWalk treats it
  // as no frames.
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
  // The scale is 2^shift - 1: a shift of 4 gives 15, and 15 gives 32767, the largest int16_t. A
  // shift of 0 would give a scale of 0, by which DecodedValue divides.
  if (layout.shift < 1 || layout.shift > 15)
    return Fault(decoder, at, "translation shift " + std::to_string(layout.shift) + " outside 1 to 15");
  layout.translationScale = static_cast<float>((1 << layout.shift) - 1);
  return true;
}

bool DecodeTrack(Decoder& decoder, int32_t frameCount, DecodedTrack& track) {
  TrackWalk walk;
  if (!StartTrackWalk(decoder, frameCount, walk)) return false;
  track.wordCount = walk.wordCount;
  for (DecodedChannel& channel : track.channels)
    if (!DecodeChannel(decoder, walk, channel)) return false;
  return FinishTrackWalk(decoder, walk);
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

bool DecodeEnd(Decoder& decoder) {
  uint8_t extra;
  // Bypasses Read because finding no byte is the success here. The failed flag still has to be
  // tested, since a read error yields no byte either.
  if (ReadBytes(*decoder.in, &extra, 1)) return Fault(decoder, decoder.offset, "bytes after the last track block");
  if (decoder.in->failed) return Fault(decoder, decoder.offset, "read error");
  return true;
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
