/*
 * Decodes a file front to back, faulting at the first thing that doesn't fit the format. The
 * header comes first, then either frames of raw samples or a translation shift and the track
 * blocks, with DecodeEnd last. Track blocks are read through a walk that keeps nothing itself:
 * StartTrackWalk, StartTrackChannel for a channel, NextInterval until it returns End, and
 * FinishTrackWalk after the last channel. DecodeTrack drives that walk and stores the values. The
 * functions share decoder.offset, which must advance with the bytes consumed because faults report
 * their place by it.
 */
#include "convert/format/Decoder.h"

#include "convert/format/IntervalWalk.h"

namespace {

// A read of what that found the end of the input, or an error.
bool ReadFault(Decoder& decoder, const char* what) {
  return Fault(decoder, decoder.offset, decoder.in->failed ? std::string("read error") : std::string("truncated ") + what);
}

// The offset moves only after a whole read, so a fault from a short one names where the field
// began.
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
  // The order matters: the last message is reached by elimination, and is true only because the
  // three checks before it have passed.
  if (header.frames == 0) return Fault(decoder, headerOffset, "interval of no frames");
  // The header counts as a word. A compressed interval adds one value for its whole run, a data
  // interval one per frame: 5 frames take 2 words or 6.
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

bool StartChannelWalk(Decoder& decoder, int32_t frameCount, ChannelWalk& walk) {
  walk.blockOffset = decoder.offset;
  // A negative frame count becomes 0 instead of a huge unsigned number; the channel block must
  // then hold no intervals.
  walk.frames = frameCount > 0 ? static_cast<uint32_t>(frameCount) : 0;
  walk.frame = 0;
  if (!Read16(decoder, walk.wordCount, "channel block")) return false;
  walk.wordsLeft = walk.wordCount;
  return true;
}

bool CheckTrackSum(Decoder& decoder, uint64_t trackOffset, uint16_t trackWords, uint32_t channelWords) {
  // The sum takes in the words that the channels' counts announce, not those count words
  // themselves.
  if (channelWords == trackWords) return true;
  return Fault(decoder, trackOffset,
               "track block count " + std::to_string(trackWords) + " but its channels hold " +
                   std::to_string(channelWords) + " words");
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
    // NextInterval has already moved walk.frame past this interval, so an interval of 5 frames
    // from frame 10 on makes the size 15. The pointer is taken after the resize, which may move
    // the values.
    channel.quantized.resize(walk.frame);
    int16_t* out = channel.quantized.data() + interval.firstFrame;
    // A compressed interval repeats its single value, so its index stays at 0.
    for (uint32_t i = 0; i < header.frames; ++i)
      out[i] = static_cast<int16_t>(LoadU16(interval.words + (header.compressed ? 0 : 2 * i)));
  }
  return step == WalkStep::End;
}

}  // namespace

WalkStep NextInterval(Decoder& decoder, ChannelWalk& walk, WalkedInterval& interval) {
  // Words and frames must run out together. Frames left over fault here; words left over fault in
  // ReadIntervalHeader, since no interval fits in 0 frames.
  if (walk.wordsLeft == 0) {
    if (walk.frame == walk.frames) return WalkStep::End;
    Fault(decoder, walk.blockOffset,
          "channel block covers " + std::to_string(walk.frame) + " of " + std::to_string(walk.frames) + " frames");
    return WalkStep::Fault;
  }
  interval.headerOffset = decoder.offset;
  if (!ReadIntervalHeader(decoder, walk.wordsLeft, walk.frames - walk.frame, interval.header)) return WalkStep::Fault;
  // The header word is already read: 6 words leave 10 bytes. The header check lets through no
  // count below 2, so the subtraction can't wrap.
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

bool StartTrackWalk(Decoder& decoder, int32_t frameCount, TrackWalk& track) {
  // Taken before the count word is read, so that a wrong sum found at the end is reported at that
  // word.
  track.blockOffset = decoder.offset;
  track.frameCount = frameCount;
  track.channelWords = 0;
  return Read16(decoder, track.wordCount, "track block");
}

bool StartTrackChannel(Decoder& decoder, TrackWalk& track, ChannelWalk& walk) {
  if (!StartChannelWalk(decoder, track.frameCount, walk)) return false;
  track.channelWords += walk.wordCount;
  return true;
}

bool FinishTrackWalk(Decoder& decoder, const TrackWalk& track) {
  return CheckTrackSum(decoder, track.blockOffset, track.wordCount, track.channelWords);
}

bool DecodeFileHeader(Decoder& decoder, FileHeader& header) {
  uint32_t version;
  if (!Read32(decoder, version, "file header")) return false;
  header.version = static_cast<int32_t>(version);
  // Checked before anything else is read, since the fields after it are only meaningful in a known
  // version.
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
  // Stored as read, negative or not; StartChannelWalk copes with a negative one.
  header.frameCount = static_cast<int32_t>(frames);
  return true;
}

// Reads one frame, a raw sample per track in track order. After a fault only the samples before
// the failed one are this frame's.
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
  // The largest value below the power of two: shift 3 gives 7, and 15 gives 32767, the most an
  // int16_t holds. A shift of 0 would give a scale of 0.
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

// Here a read that gets nothing is the success, so a read error has to be told apart from the true
// end.
bool DecodeEnd(Decoder& decoder) {
  uint8_t extra;
  if (ReadBytes(*decoder.in, &extra, 1)) return Fault(decoder, decoder.offset, "bytes after the last track block");
  if (decoder.in->failed) return Fault(decoder, decoder.offset, "read error");
  return true;
}
