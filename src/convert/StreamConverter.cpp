#include "convert/StreamConverter.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

#include "convert/Decoder.h"
#include "convert/Emission.h"
#include "convert/Format.h"
#include "convert/Segmentation.h"
#include "platform/Platform.h"

TranslationShift ComputeTranslationShift(float largestMagnitude) {
  TranslationShift result;
  int32_t n = static_cast<int32_t>(largestMagnitude) + 1;
  int i = 0;
  if (n > 1) {
    while (i < 16) {
      ++i;
      if ((int64_t{1} << i) >= n) break;
    }
  }
  result.bitCount = i;
  result.shift = static_cast<uint8_t>(15 - i);
  result.scale = static_cast<float>(32768 / (1 << i) - 1);
  return result;
}

float ComputeTolerance(uint8_t shift) {
  int32_t h = (1 << shift) - 1;
  double p = (1.0 / h) * static_cast<double>(0.001f);
  if (p < static_cast<double>(MinTolerance)) return MinTolerance;
  return static_cast<float>(p);
}

bool RotationFails(float q0, float q1, float q2, float q3) {
  if (std::fabs(q0) > 1.0f || std::fabs(q1) > 1.0f || std::fabs(q3) > 1.0f) return true;
  // Tested first: it rules out nearly every sample without the root.
  if (!(std::fabs(static_cast<double>(q3)) <= 1.0 / 32767.0)) return false;
  double d0 = q0, d1 = q1, d2 = q2;
  double length = std::sqrt(d0 * d0 + d1 * d1 + d2 * d2);
  return length <= static_cast<double>(RotationStep) && std::fabs(static_cast<double>(q3)) <= 1.0 / 32767.0;
}

namespace {

bool CopyBytes(InputStream& in, OutputStream& out, size_t size) {
  uint8_t chunk[4096];
  while (size > 0) {
    size_t take = size < sizeof chunk ? size : sizeof chunk;
    if (!ReadBytes(in, chunk, take)) return false;
    WriteBytes(out, chunk, take);
    size -= take;
  }
  return true;
}

ConversionResult Fail(Failure failure) { return {ConversionStatus::Failed, failure}; }
ConversionResult FailRead(const InputStream& in) { return Fail(in.failed ? Failure::ReadFails : Failure::TruncatedFile); }

}  // namespace

namespace {

// Room for count elements in storage, its contents not kept, grown in place
// where the system can. False when the memory is not there; the old block
// then stays.
template <typename T>
bool Reserve(std::unique_ptr<T[], FreeMemory>& storage, uint64_t& capacity, uint64_t count) {
  if (capacity >= count && storage) return true;
  if (count > std::numeric_limits<size_t>::max() / sizeof(T)) return false;
  void* grown = std::realloc(storage.get(), static_cast<size_t>(count > 0 ? count : 1) * sizeof(T));
  if (!grown) return false;
  storage.release();
  storage.reset(static_cast<T*>(grown));
  capacity = count;
  return true;
}

}  // namespace

bool ReserveSamples(SampleTable& table, uint64_t count) { return Reserve(table.values, table.capacity, count); }

ConversionResult ConvertStream(InputStream& in, int64_t sourceSize, OutputStream& out, SampleTable& table) {
  uint32_t version;
  if (!ReadU32(in, version) || static_cast<int32_t>(version) != Version2)
    return {ConversionStatus::NotVersion2, Failure::None};
  return ConvertVersion2(in, sourceSize, out, table);
}

namespace {

// A track block takes at most this many bytes: its count word, seven channel
// count words and at most 0xFFFF words of intervals. A longer one fails.
constexpr size_t MaxTrackBlockBytes = 2 * (size_t{0xFFFF} + 8);

// Writes the blocks of the table's tracks from first on, count of them. With
// verify, each block is checked against its samples as soon as it is
// written, from the bytes in out's buffer: the buffer is written out before
// a block that might not fit in it whole.
ConversionResult EncodeTracks(OutputStream& out, const SampleTable& table, uint32_t first, uint32_t count,
                              bool verify) {
  const uint64_t frames = table.Frames();
  for (uint32_t t = first; t < first + count; ++t) {
    if (verify && out.buffer.size() + MaxTrackBlockBytes >= OutputFlushSize) FlushOutput(out);
    uint64_t trackPosition = OutputPosition(out);
    WriteU16(out, 0);
    uint32_t trackWordCount = 0;
    const float* track = table.values.get() + t * frames * ChannelsPerTrack;
    for (int c = 0; c < ChannelsPerTrack; ++c) {
      float scale = c < RotationChannels ? RotationScale : table.shift.scale;
      uint64_t channelPosition = OutputPosition(out);
      ChannelWordCount channelWordCount = 0;
      WriteU16(out, 0);
      EncodeChannel(out, track + c * frames, table.frameCount, channelWordCount, scale, table.tolerance);
      FlushPendingInterval(out);
      trackWordCount += channelWordCount;
      if (channelWordCount > 0xFFFF || trackWordCount > 0xFFFF) return Fail(Failure::TrackTooLong);
      PatchU16(out, channelPosition, static_cast<uint16_t>(channelWordCount));
    }
    PatchU16(out, trackPosition, static_cast<uint16_t>(trackWordCount));
    if (out.failed) return Fail(Failure::WriteFails);
    if (verify) {
      // A block that fits the limit never reaches the buffer's flush size.
      if (trackPosition < out.flushedBytes) return Fail(Failure::VerifyFails);
      const size_t at = static_cast<size_t>(trackPosition - out.flushedBytes);
      InputStream written;
      AttachInputView(written, out.buffer.data() + at, out.buffer.size() - at);
      Decoder decoder;
      decoder.in = &written;
      if (!VerifyTrackBlock(decoder, table, t) || written.position != written.end) return Fail(Failure::VerifyFails);
    }
  }
  return {ConversionStatus::Converted, Failure::None};
}

// Reads size bytes at offset of the whole source: from a file by seeking,
// from bytes in memory where they lie. Leaves nothing in in's buffer.
bool ReadAt(InputStream& in, uint64_t offset, uint8_t* data, size_t size) {
  if (!in.file) {
    if (offset > in.end || in.end - offset < size) return false;
    std::memcpy(data, in.data + offset, size);
    return true;
  }
  in.position = in.end = 0;
  if (!SeekFile(in.file, offset)) {
    in.failed = true;
    return false;
  }
  const size_t got = std::fread(data, 1, size, in.file);
  if (got != size && std::ferror(in.file)) in.failed = true;
  return got == size;
}

// The frames that a read block holds: at least the four that are decoded
// together, however wide the frames (with fewer, every sample would take
// the slow way, one at a time).
uint64_t BlockFrames(size_t frameBytes) {
  return frameBytes > 0 ? std::max<uint64_t>(InputBufferSize / frameBytes + 1, 4) : 1;
}

// The shift and the tolerance from the largest translation magnitude, and
// the shift written after the header.
ConversionResult ChooseShift(float largest, OutputStream& out, SampleTable& table) {
  if (!(largest < TranslationLimit)) return Fail(Failure::TranslationOutOfRange);
  table.shift = ComputeTranslationShift(largest);
  table.tolerance = ComputeTolerance(table.shift.shift);
  WriteU8(out, table.shift.shift);
  return {ConversionStatus::Converted, Failure::None};
}

// The header copied with the version set to 3 (the version word itself is
// read already); headerBytes is its size in the source. The claimed samples
// are checked against the file before anything is allocated for them.
ConversionResult CopyHeader(InputStream& in, int64_t sourceSize, OutputStream& out, SampleTable& table,
                            uint64_t& headerBytes) {
  WriteU32(out, static_cast<uint32_t>(Version3));
  uint16_t trackCount;
  if (!ReadU16(in, trackCount)) return FailRead(in);
  WriteU16(out, trackCount);
  headerBytes = 4 + 2 + 4;
  for (uint32_t t = 0; t < trackCount; ++t) {
    uint16_t length;
    if (!ReadU16(in, length)) return FailRead(in);
    WriteU16(out, length);
    if (!CopyBytes(in, out, length)) return FailRead(in);
    headerBytes += 2 + uint64_t{length};
  }
  uint32_t frameWord;
  if (!ReadU32(in, frameWord)) return FailRead(in);
  WriteU32(out, frameWord);
  table.trackCount = trackCount;
  table.frameCount = static_cast<int32_t>(frameWord);
  const uint64_t sampleBytes = uint64_t{trackCount} * table.Frames() * RawSampleBytes;
  if (sourceSize >= 0 && (static_cast<uint64_t>(sourceSize) < headerBytes ||
                          static_cast<uint64_t>(sourceSize) - headerBytes < sampleBytes))
    return Fail(Failure::TruncatedFile);
  return {ConversionStatus::Converted, Failure::None};
}

// Every sample of the file, frame after frame, decoded into values laid out
// for frames frames (all of them, or those of the block at hand): whole
// frames at a time, those that the stream's buffer holds already (all of a
// small file) where they lie, the rest in blocks read straight from the file.
ConversionResult ReadSamples(InputStream& in, SampleTable& table, float* values, uint64_t blockFrames, bool intoBlock,
                             float& largest) {
  const uint32_t trackCount = table.trackCount;
  const uint64_t frames = table.Frames();
  const size_t frameBytes = size_t{trackCount} * RawSampleBytes;
  const size_t blockBytes = frames > 0 ? static_cast<size_t>(std::min(blockFrames, frames)) * frameBytes : 0;
  if (!Reserve(table.readBlock, table.readBlockCapacity, blockBytes)) return Fail(Failure::OutOfMemory);
  // Without tracks there is nothing to read, however many frames are claimed.
  for (uint64_t first = 0, count = 0; first < frames && frameBytes > 0; first += count) {
    const size_t buffered = in.end - in.position;
    count = std::min<uint64_t>(buffered >= frameBytes ? buffered / frameBytes : blockFrames, frames - first);
    if (intoBlock) count = std::min(count, blockFrames);
    const uint8_t* raw = ReadSpan(in, table.readBlock.get(), static_cast<size_t>(count) * frameBytes);
    if (!raw) return FailRead(in);
    if (!DecodeSampleFrames(raw, intoBlock ? 0 : first, count, trackCount, intoBlock ? count : frames, values,
                            largest))
      return Fail(Failure::UnusableRotation);
  }
  return {ConversionStatus::Converted, Failure::None};
}

// The header as written, checked before the groups follow it: from the
// output's buffer where it still lies there whole, or else (names of more
// than the buffer) as it was copied from the source, the version word aside.
ConversionResult VerifyWrittenHeader(InputStream& in, uint64_t headerBytes, const OutputStream& out,
                                     const SampleTable& table) {
  std::vector<uint8_t> header;
  const uint8_t* headerStart = out.buffer.data();
  if (out.flushedBytes > 0) {
    header.resize(static_cast<size_t>(headerBytes) + 1);
    if (!ReadAt(in, 0, header.data(), header.size() - 1)) return FailRead(in);
    StoreU32(header.data(), static_cast<uint32_t>(Version3));
    header.back() = table.shift.shift;
    headerStart = header.data();
  }
  InputStream written;
  AttachInputView(written, headerStart, static_cast<size_t>(headerBytes) + 1);
  Decoder decoder;
  decoder.in = &written;
  if (!VerifyHeader(decoder, table) || written.position != written.end) return Fail(Failure::VerifyFails);
  return {ConversionStatus::Converted, Failure::None};
}

// The samples of a group of tracks: a run of the same tracks in every frame,
// read into the block frame by frame and decoded as if they were frames of
// their own. table.trackCount becomes the group's.
ConversionResult ReadTrackGroup(InputStream& in, uint64_t headerBytes, uint32_t trackCount, uint32_t groupFirst,
                                uint32_t tracks, SampleTable& table, float& largest) {
  const uint64_t frames = table.Frames();
  const size_t spanBytes = size_t{tracks} * RawSampleBytes;
  const uint64_t spanFrames = std::min(BlockFrames(spanBytes), frames);
  if (!Reserve(table.readBlock, table.readBlockCapacity, static_cast<size_t>(spanFrames) * spanBytes))
    return Fail(Failure::OutOfMemory);
  uint8_t* const block = table.readBlock.get();
  table.trackCount = static_cast<uint16_t>(tracks);
  for (uint64_t first = 0, count = 0; first < frames; first += count) {
    count = std::min(spanFrames, frames - first);
    for (uint64_t f = 0; f < count; ++f)
      if (!ReadAt(in, headerBytes + ((first + f) * trackCount + groupFirst) * RawSampleBytes, block + f * spanBytes,
                  spanBytes))
        return FailRead(in);
    if (!DecodeSampleFrames(block, first, count, tracks, frames, table.values.get(), largest))
      return Fail(Failure::UnusableRotation);
  }
  return {ConversionStatus::Converted, Failure::None};
}

// The samples of a file that needs more than its budget, a group of tracks
// at a time. One pass over every sample tests the rotations and finds the
// largest translation magnitude, as the whole file's reading does, into a
// block's worth of scratch values. Then each group's samples are read and
// its tracks are encoded and checked while they are held. The output and
// every failure's order are those of the conversion of the whole file at once.
ConversionResult ConvertByTrackGroups(InputStream& in, uint64_t headerBytes, OutputStream& out, SampleTable& table) {
  const uint32_t trackCount = table.trackCount;
  const uint64_t frames = table.Frames();
  const uint64_t trackBytes = frames * ChannelsPerTrack * sizeof(float);
  const uint32_t groupTracks =
      static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(table.budgetBytes / trackBytes, 1), trackCount));
  if (!ReserveSamples(table, uint64_t{groupTracks} * frames * ChannelsPerTrack)) return Fail(Failure::OutOfMemory);
  const uint64_t blockFrames = std::min(BlockFrames(size_t{trackCount} * RawSampleBytes), frames);
  std::unique_ptr<float[], FreeMemory> scratch;
  uint64_t scratchCapacity = 0;
  if (!Reserve(scratch, scratchCapacity, blockFrames * trackCount * ChannelsPerTrack)) return Fail(Failure::OutOfMemory);
  float largest = 0.0f;
  ConversionResult result = ReadSamples(in, table, scratch.get(), blockFrames, true, largest);
  scratch.reset();
  if (result.status == ConversionStatus::Converted) result = ChooseShift(largest, out, table);
  if (result.status == ConversionStatus::Converted) result = VerifyWrittenHeader(in, headerBytes, out, table);
  for (uint32_t first = 0; first < trackCount && result.status == ConversionStatus::Converted; first += groupTracks) {
    const uint32_t tracks = std::min(groupTracks, trackCount - first);
    float groupLargest = 0.0f;
    result = ReadTrackGroup(in, headerBytes, trackCount, first, tracks, table, groupLargest);
    // A source that changed since the first pass no longer gives its shift.
    if (result.status == ConversionStatus::Converted && !(groupLargest <= largest)) result = Fail(Failure::ReadFails);
    if (result.status == ConversionStatus::Converted) result = EncodeTracks(out, table, 0, tracks, true);
  }
  if (result.status == ConversionStatus::Converted) result.verified = true;
  return result;
}

}  // namespace

// The stages in order: copy the header, read the samples, choose the shift,
// encode the tracks.
ConversionResult ConvertVersion2(InputStream& in, int64_t sourceSize, OutputStream& out, SampleTable& table) {
  uint64_t headerBytes = 0;
  ConversionResult result = CopyHeader(in, sourceSize, out, table, headerBytes);
  if (result.status != ConversionStatus::Converted) return result;
  const uint64_t sampleCount = uint64_t{table.trackCount} * table.Frames();
  if (sampleCount * ChannelsPerTrack * sizeof(float) > table.budgetBytes)
    return ConvertByTrackGroups(in, headerBytes, out, table);
  if (!ReserveSamples(table, sampleCount * ChannelsPerTrack)) return Fail(Failure::OutOfMemory);
  const size_t frameBytes = size_t{table.trackCount} * RawSampleBytes;
  float largest = 0.0f;
  result = ReadSamples(in, table, table.values.get(), BlockFrames(frameBytes), false, largest);
  if (result.status == ConversionStatus::Converted) result = ChooseShift(largest, out, table);
  if (result.status == ConversionStatus::Converted) result = EncodeTracks(out, table, 0, table.trackCount, false);
  return result;
}
