#include "convert/StreamConverter.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

#include "convert/Emission.h"
#include "convert/Format.h"
#include "convert/Segmentation.h"
#include "convert/Verification.h"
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

// Room that grows by this much or more has its new pages faulted in beside
// the conversion while it writes the first of them (see PrefaultOnClosingThreads): a
// large clip's table and raw samples are thousands of fresh pages. A few
// pages are not worth handing over.
constexpr uint64_t PrefaultBytes = uint64_t{1} << 20;

void PrefaultGrowth(void* storage, uint64_t bytes, uint64_t& prefaulted) {
  if (bytes < prefaulted + PrefaultBytes) return;
  PrefaultOnClosingThreads(static_cast<uint8_t*>(storage) + prefaulted, bytes - prefaulted);
  prefaulted = bytes;
}

bool ReserveRaw(SampleTable& table, uint64_t bytes) {
  if (!Reserve(table.raw, table.rawCapacity, bytes)) return false;
  PrefaultGrowth(table.raw.get(), bytes, table.rawPrefaulted);
  return true;
}

}  // namespace

bool ReserveSamples(SampleTable& table, uint64_t count) {
  if (!Reserve(table.values, table.capacity, count)) return false;
  PrefaultGrowth(table.values.get(), count * sizeof(float), table.valuesPrefaulted);
  return true;
}

ConversionResult ConvertStream(InputStream& in, int64_t sourceSize, OutputStream& out, SampleTable& table) {
  uint32_t version;
  // A stream too short for the word takes the same exit as another version, before anything is
  // written to out.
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
ConversionResult EncodeTracks(OutputStream& out, Emitter& emitter, const SampleView& table, uint32_t first,
                              uint32_t count, bool verify) {
  const uint64_t frames = table.Frames();
  for (uint32_t t = first; t < first + count; ++t) {
    if (verify && out.buffer.size() + MaxTrackBlockBytes >= OutputFlushSize) FlushOutput(out);
    uint64_t trackPosition = OutputPosition(out);
    WriteU16(out, 0);
    uint32_t trackWordCount = 0;
    const float* track = table.Channel(t, 0);
    for (int c = 0; c < ChannelsPerTrack; ++c) {
      float scale = c < RotationChannels ? RotationScale : table.shift.scale;
      uint64_t channelPosition = OutputPosition(out);
      ChannelWordCount channelWordCount = 0;
      WriteU16(out, 0);
      EncodeChannel(out, emitter, track + c * frames, table.frameCount, channelWordCount, scale, table.tolerance);
      FlushPendingInterval(out, emitter);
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
bool ReadSourceAt(InputStream& in, uint64_t offset, uint8_t* data, size_t size) {
  if (!in.file) {
    if (offset > in.end || in.end - offset < size) return false;
    std::memcpy(data, in.data + offset, size);
    return true;
  }
  in.position = in.end = 0;
  const int64_t got = ReadFileAt(in.file, offset, data, size);
  if (got < 0) in.failed = true;
  return got == static_cast<int64_t>(size);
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

// Every sample of the file, frame after frame, decoded into the table:
// whole frames at a time, those that the stream's buffer holds already (all
// of a small file) where they lie, the rest in blocks read straight from the file.
ConversionResult ReadSamples(InputStream& in, SampleTable& table, float& largest) {
  const uint32_t trackCount = table.trackCount;
  const uint64_t frames = table.Frames();
  const size_t frameBytes = size_t{trackCount} * RawSampleBytes;
  const uint64_t blockFrames = BlockFrames(frameBytes);
  const size_t blockBytes = frames > 0 ? static_cast<size_t>(std::min(blockFrames, frames)) * frameBytes : 0;
  if (!Reserve(table.readBlock, table.readBlockCapacity, blockBytes)) return Fail(Failure::OutOfMemory);
  // Without tracks there is nothing to read, however many frames are claimed.
  for (uint64_t first = 0, count = 0; first < frames && frameBytes > 0; first += count) {
    const size_t buffered = in.end - in.position;
    count = std::min<uint64_t>(buffered >= frameBytes ? buffered / frameBytes : blockFrames, frames - first);
    const uint8_t* raw = ReadSpan(in, table.readBlock.get(), static_cast<size_t>(count) * frameBytes);
    if (!raw) return FailRead(in);
    if (!DecodeSampleFrames(raw, first, count, trackCount, frames, table.values.get(), largest))
      return Fail(Failure::UnusableRotation);
  }
  return {ConversionStatus::Converted, Failure::None};
}

// Raw samples read in order, count of them, each piece tested and measured
// while the copy from the system is still in the cache: into raw one after
// the other with keep, or else each piece over the last. Stops at the first
// unusable rotation, as the decoding of the whole file would.
constexpr uint64_t ScanPieceSamples = (uint64_t{256} << 10) / RawSampleBytes;
ConversionResult ReadRawSamples(InputStream& in, uint8_t* raw, uint64_t count, bool keep, float& largest) {
  for (uint64_t done = 0; done < count;) {
    const uint64_t piece = std::min(ScanPieceSamples, count - done);
    uint8_t* at = keep ? raw + done * RawSampleBytes : raw;
    if (!ReadBytes(in, at, static_cast<size_t>(piece) * RawSampleBytes)) return FailRead(in);
    if (!ScanSamples(at, piece, largest)) return Fail(Failure::UnusableRotation);
    done += piece;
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
    if (!ReadSourceAt(in, 0, header.data(), header.size() - 1)) return FailRead(in);
    StoreU32(header.data(), static_cast<uint32_t>(Version3));
    header.back() = table.shift.shift;
    headerStart = header.data();
  }
  InputStream written;
  AttachInputView(written, headerStart, static_cast<size_t>(headerBytes) + 1);
  Decoder decoder;
  decoder.in = &written;
  if (!VerifyHeader(decoder, table.View()) || written.position != written.end) return Fail(Failure::VerifyFails);
  return {ConversionStatus::Converted, Failure::None};
}

// Frames of a track group read on one thread at a time.
constexpr uint64_t GroupReadPieceFrames = 512;

// Held raw samples split among the threads: each piece of this many bytes
// or more (a track at least) is tested, or decoded, encoded and checked, on
// a thread of its own, into memory of its own.
constexpr uint64_t ScanPieceBytes = uint64_t{4} << 20;
constexpr uint64_t TrackPieceBytes = uint64_t{1} << 20;
// Pieces done ahead of the one whose result is taken next, per thread.
constexpr size_t PiecesAheadPerThread = 2;

bool Parallel(const WorkerPool* workers) { return workers && workers->threads.size() > 1; }

// ScanSamples over raw samples held whole, in pieces on the threads: the
// same outcome, since the rotation test fails or not whatever the order,
// and the largest magnitude of the pieces is the largest of all (a NaN
// raises none).
bool ScanHeldSamples(WorkerPool* workers, const uint8_t* raw, uint64_t count, float& largest) {
  const uint64_t pieceSamples = ScanPieceBytes / RawSampleBytes;
  if (!Parallel(workers) || count <= pieceSamples) return ScanSamples(raw, count, largest);
  const size_t pieces = static_cast<size_t>((count + pieceSamples - 1) / pieceSamples);
  std::vector<float> largestOf(pieces, 0.0f);
  std::vector<char> usable(pieces, 0);
  bool all = true;
  ProduceInOrder(
      workers, pieces, PiecesAheadPerThread * workers->threads.size(),
      [&](size_t i) {
        const uint64_t first = i * pieceSamples;
        usable[i] = ScanSamples(raw + first * RawSampleBytes, std::min(pieceSamples, count - first), largestOf[i]);
      },
      [&](size_t i) {
        all = all && usable[i];
        if (largestOf[i] > largest) largest = largestOf[i];
        return true;
      });
  return all;
}

// One piece of a group's tracks on a thread: its samples decoded into
// memory of its own, its blocks encoded and checked into an output of its own.
struct TrackPiece {
  uint32_t first = 0;  // of the tracks held
  uint32_t count = 0;
  uint32_t group = 0;  // the few tracks that one thread decodes together
  std::unique_ptr<float[], FreeMemory> values;
  uint64_t capacity = 0;
  bool decoded = false;
  OutputStream out;
  Emitter emitter;
  ConversionResult result;
};

bool DecodePiece(const uint8_t* region, size_t frameBytes, float largest, const SampleTable& table, TrackPiece& piece) {
  const uint64_t frames = table.Frames();
  float decodedLargest = 0.0f;
  return Reserve(piece.values, piece.capacity, uint64_t{piece.count} * frames * ChannelsPerTrack) &&
         DecodeSampleColumns(region + size_t{piece.first} * RawSampleBytes, frameBytes, 0, frames, piece.count, frames,
                             piece.values.get(), decodedLargest) &&
         decodedLargest <= largest;
}

// EncodeHeldTracks on the threads, with what one thread writes and meets
// first. One thread decodes a group's samples all before it encodes any of
// its tracks: a group that doesn't decode fails the read before any of its
// tracks fails, and leaves nothing of the group written. So a group's blocks
// wait until the group is done, and go to out in track order with their
// counts merged in that order; a track that fails leaves its group's blocks
// before it and what its own block had written.
ConversionResult EncodeHeldTracksInPieces(const uint8_t* region, size_t frameBytes, uint32_t tracks, float largest,
                                          uint32_t step, OutputStream& out, Emitter& emitter, SampleTable& table) {
  WorkerPool& workers = *table.workers;
  const uint64_t trackBytes = table.Frames() * ChannelsPerTrack * sizeof(float);
  const uint32_t pieceTracks = static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(TrackPieceBytes / trackBytes, 1), step));
  struct Span {
    uint32_t first, count, group;
  };
  std::vector<Span> spans;
  for (uint32_t group = 0; group < tracks; group += step)
    for (uint32_t first = group; first < std::min(tracks, group + step); first += pieceTracks)
      spans.push_back({first, std::min(pieceTracks, std::min(tracks, group + step) - first), group});
  const size_t window = PiecesAheadPerThread * workers.threads.size();
  std::vector<TrackPiece> pieces(std::min(window, spans.size()));
  SampleView view = table.View();
  ConversionResult result{ConversionStatus::Converted, Failure::None};
  OutputStream group;  // the blocks of the group being consumed
  Emitter groupCounts;
  const auto putGroup = [&] {
    WriteBytes(out, group.buffer.data(), group.buffer.size());
    MergeStatistics(emitter.statistics, groupCounts.statistics);
    StartOutput(group, nullptr);
    groupCounts = Emitter();
  };
  ProduceInOrder(
      &workers, spans.size(), pieces.size(),
      [&](size_t i) {
        TrackPiece& piece = pieces[i % pieces.size()];
        piece.first = spans[i].first;
        piece.count = spans[i].count;
        piece.group = spans[i].group;
        piece.decoded = DecodePiece(region, frameBytes, largest, table, piece);
        if (!piece.decoded) return;
        StartOutput(piece.out, nullptr);
        piece.emitter = Emitter();
        SampleView samples = view;
        samples.values = piece.values.get();
        samples.trackCount = piece.count;
        piece.result = EncodeTracks(piece.out, piece.emitter, samples, 0, piece.count, true);
      },
      [&](size_t i) {
        TrackPiece& piece = pieces[i % pieces.size()];
        if (!piece.decoded) {
          result = Fail(Failure::ReadFails);
          return false;
        }
        if (piece.result.status != ConversionStatus::Converted) {
          result = piece.result;
          // The rest of its group was decoded before any of it was encoded.
          TrackPiece rest;
          for (size_t j = i + 1; j < spans.size() && spans[j].group == piece.group; ++j) {
            rest.first = spans[j].first;
            rest.count = spans[j].count;
            if (!DecodePiece(region, frameBytes, largest, table, rest)) result = Fail(Failure::ReadFails);
          }
          if (result.failure == Failure::ReadFails) return false;
          WriteBytes(group, piece.out.buffer.data(), piece.out.buffer.size());
          putGroup();
          return false;
        }
        WriteBytes(group, piece.out.buffer.data(), piece.out.buffer.size());
        MergeStatistics(groupCounts.statistics, piece.emitter.statistics);
        if (i + 1 < spans.size() && spans[i + 1].group == piece.group) return true;
        putGroup();
        if (out.failed) result = Fail(Failure::WriteFails);
        return !out.failed;
      });
  table.trackCount = static_cast<uint16_t>(std::min(step, tracks - (tracks - 1) / step * step));
  return result;
}

// Encodes and checks tracks whose raw samples are held in region, frame f's
// of them from region + f * frameBytes on, tracks of them: decoded a few
// tracks at a time into the table, within table.cachedBytes. largest is the
// largest translation magnitude that the shift was chosen by: raw samples
// that no longer decode within it, or no longer pass the rotation test,
// have changed since (a source changed on disk) and fail the read.
// table.trackCount becomes the last few's.
ConversionResult EncodeHeldTracks(const uint8_t* region, size_t frameBytes, uint32_t tracks, float largest,
                                  OutputStream& out, Emitter& emitter, SampleTable& table) {
  const uint64_t frames = table.Frames();
  const uint64_t trackBytes = frames * ChannelsPerTrack * sizeof(float);
  const uint32_t step =
      static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(table.cachedBytes / trackBytes, 1), tracks));
  if (Parallel(table.workers) && tracks > 1)
    return EncodeHeldTracksInPieces(region, frameBytes, tracks, largest, step, out, emitter, table);
  if (!ReserveSamples(table, uint64_t{step} * frames * ChannelsPerTrack)) return Fail(Failure::OutOfMemory);
  for (uint32_t first = 0; first < tracks; first += step) {
    const uint32_t count = std::min(step, tracks - first);
    table.trackCount = static_cast<uint16_t>(count);
    float decodedLargest = 0.0f;
    if (!DecodeSampleColumns(region + size_t{first} * RawSampleBytes, frameBytes, 0, frames, count, frames,
                             table.values.get(), decodedLargest) ||
        !(decodedLargest <= largest))
      return Fail(Failure::ReadFails);
    const ConversionResult result = EncodeTracks(out, emitter, table.View(), 0, count, true);
    if (result.status != ConversionStatus::Converted) return result;
  }
  return {ConversionStatus::Converted, Failure::None};
}

// Unmaps on every way out.
struct MappingGuard {
  FileMapping mapping;
  ~MappingGuard() { Unmap(mapping); }
};

// The samples of a file whose raw samples fit the budget but would decode
// to more than the cache holds, held raw: where they lie in memory, mapped
// from the file, or else read whole and tested as they come. Then they are
// encoded a few tracks at a time, each checked while its samples are held.
ConversionResult ConvertHeldSamples(InputStream& in, int64_t sourceSize, uint64_t headerBytes, OutputStream& out,
                                    Emitter& emitter, SampleTable& table) {
  const uint32_t trackCount = table.trackCount;
  const uint64_t samples = uint64_t{trackCount} * table.Frames();
  const uint64_t rawBytes = samples * RawSampleBytes;
  MappingGuard guard;
  const uint8_t* raw = nullptr;
  float largest = 0.0f;
  ConversionResult result{ConversionStatus::Converted, Failure::None};
  if (!in.file) {
    // Bytes in memory, where they lie; those that are there are tested
    // before a short source fails, as its reading would.
    raw = in.data + in.position;
    const uint64_t there = std::min<uint64_t>(in.end - in.position, rawBytes) / RawSampleBytes;
    if (!ScanHeldSamples(table.workers, raw, there, largest)) {
      result = Fail(Failure::UnusableRotation);
    } else if (there < samples) {
      return Fail(Failure::TruncatedFile);
    }
  } else if (sourceSize >= 0 && MapForReading(in.file, headerBytes, rawBytes, guard.mapping)) {
    // Mapped only where the file's size says that every sample is there.
    raw = guard.mapping.data;
    if (!ScanHeldSamples(table.workers, raw, samples, largest)) result = Fail(Failure::UnusableRotation);
  } else {
    if (!ReserveRaw(table, rawBytes)) return Fail(Failure::OutOfMemory);
    raw = table.raw.get();
    result = ReadRawSamples(in, table.raw.get(), samples, true, largest);
  }
  if (result.status == ConversionStatus::Converted) result = ChooseShift(largest, out, table);
  if (result.status == ConversionStatus::Converted) result = VerifyWrittenHeader(in, headerBytes, out, table);
  if (result.status == ConversionStatus::Converted)
    result = EncodeHeldTracks(raw, size_t{trackCount} * RawSampleBytes, trackCount, largest, out, emitter, table);
  // Zeros where the file was cut short while it was read: no sample of it
  // counts, and it ends as a source read short ends.
  if (MappingCutShort(guard.mapping)) result = Fail(Failure::TruncatedFile);
  if (result.status == ConversionStatus::Converted) result.verified = true;
  return result;
}

// The raw samples of a group of tracks: a run of the same tracks in every
// frame, read into table.raw frame by frame, one frame's run after the other's.
ConversionResult ReadTrackGroup(InputStream& in, uint64_t headerBytes, uint32_t trackCount, uint32_t groupFirst,
                                uint32_t tracks, SampleTable& table) {
  const uint64_t frames = table.Frames();
  const size_t spanBytes = size_t{tracks} * RawSampleBytes;
  uint8_t* const raw = table.raw.get();
  if (Parallel(table.workers) && in.file && frames > GroupReadPieceFrames) {
    // Positioned reads of a file on the threads, a piece of frames each; the
    // first frame that doesn't read whole says what one thread would have met.
    in.position = in.end = 0;
    const size_t pieces = static_cast<size_t>((frames + GroupReadPieceFrames - 1) / GroupReadPieceFrames);
    std::vector<int8_t> outcome(pieces, 0);  // per piece: 0 whole, 1 short, 2 an error
    std::vector<uint64_t> stoppedAt(pieces, 0);
    ProduceInOrder(
        table.workers, pieces, PiecesAheadPerThread * table.workers->threads.size(),
        [&](size_t i) {
          const uint64_t first = i * GroupReadPieceFrames;
          for (uint64_t f = first; f < std::min(frames, first + GroupReadPieceFrames); ++f) {
            const int64_t got = ReadFileAt(in.file, headerBytes + (f * trackCount + groupFirst) * RawSampleBytes,
                                           raw + f * spanBytes, spanBytes);
            if (got != static_cast<int64_t>(spanBytes)) {
              outcome[i] = got < 0 ? 2 : 1;
              return;
            }
          }
        },
        [&](size_t i) { return outcome[i] == 0; });
    for (int8_t piece : outcome) {
      if (piece == 0) continue;
      if (piece == 2) in.failed = true;
      return FailRead(in);
    }
    return {ConversionStatus::Converted, Failure::None};
  }
  for (uint64_t f = 0; f < frames; ++f)
    if (!ReadSourceAt(in, headerBytes + (f * trackCount + groupFirst) * RawSampleBytes, raw + f * spanBytes, spanBytes))
      return FailRead(in);
  return {ConversionStatus::Converted, Failure::None};
}

// The first pass over the samples of a file too large to hold, through one
// mapped window of the file after the other where the system maps files,
// each one unmapped before the next: false where the file can't be mapped,
// and the caller reads instead.
constexpr uint64_t ScanWindowSamples = (uint64_t{64} << 20) / RawSampleBytes;
bool ScanMappedSamples(InputStream& in, int64_t sourceSize, uint64_t headerBytes, uint64_t samples,
                       ConversionResult& result, float& largest, WorkerPool* workers) {
  if (!in.file || sourceSize < 0) return false;
  for (uint64_t done = 0; done < samples;) {
    const uint64_t window = std::min(ScanWindowSamples, samples - done);
    MappingGuard guard;
    if (!MapForReading(in.file, headerBytes + done * RawSampleBytes, window * RawSampleBytes, guard.mapping)) {
      if (done == 0) return false;
      // A file mapped once is refused later only for want of room.
      result = Fail(Failure::OutOfMemory);
      return true;
    }
    const bool usable = ScanHeldSamples(workers, guard.mapping.data, window, largest);
    if (MappingCutShort(guard.mapping)) {
      result = Fail(Failure::TruncatedFile);
      return true;
    }
    if (!usable) {
      result = Fail(Failure::UnusableRotation);
      return true;
    }
    done += window;
  }
  result = {ConversionStatus::Converted, Failure::None};
  return true;
}

// The samples of a file whose raw samples exceed the budget, a group of
// tracks at a time. One pass over every sample tests the rotations and
// finds the largest translation magnitude, as the whole file's reading
// does. Then each group's raw samples are read and its tracks are encoded
// and checked while they are held. The output and every failure's order are
// those of the conversion of the whole file at once.
ConversionResult ConvertByTrackGroups(InputStream& in, int64_t sourceSize, uint64_t headerBytes, OutputStream& out,
                                      Emitter& emitter, SampleTable& table) {
  const uint32_t trackCount = table.trackCount;
  const uint64_t frames = table.Frames();
  const uint64_t trackBytes = frames * RawSampleBytes;
  const uint64_t groupBytes = std::min(table.budgetBytes, MaxGroupReadBytes);
  const uint32_t groupTracks =
      static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(groupBytes / trackBytes, 1), trackCount));
  if (!Reserve(table.raw, table.rawCapacity, uint64_t{groupTracks} * trackBytes)) return Fail(Failure::OutOfMemory);
  float largest = 0.0f;
  ConversionResult result;
  if (!ScanMappedSamples(in, sourceSize, headerBytes, uint64_t{trackCount} * frames, result, largest, table.workers)) {
    if (!Reserve(table.readBlock, table.readBlockCapacity, ScanPieceSamples * RawSampleBytes))
      return Fail(Failure::OutOfMemory);
    result = ReadRawSamples(in, table.readBlock.get(), uint64_t{trackCount} * frames, false, largest);
  }
  if (result.status == ConversionStatus::Converted) result = ChooseShift(largest, out, table);
  if (result.status == ConversionStatus::Converted) result = VerifyWrittenHeader(in, headerBytes, out, table);
  // Faulted in only now, so that its pages and the first pass's mapped
  // window are never resident together.
  PrefaultGrowth(table.raw.get(), uint64_t{groupTracks} * trackBytes, table.rawPrefaulted);
  for (uint32_t first = 0; first < trackCount && result.status == ConversionStatus::Converted; first += groupTracks) {
    const uint32_t tracks = std::min(groupTracks, trackCount - first);
    result = ReadTrackGroup(in, headerBytes, trackCount, first, tracks, table);
    if (result.status == ConversionStatus::Converted)
      result =
          EncodeHeldTracks(table.raw.get(), size_t{tracks} * RawSampleBytes, tracks, largest, out, emitter, table);
  }
  if (result.status == ConversionStatus::Converted) result.verified = true;
  return result;
}

}  // namespace

// The stages in order: copy the header, read the samples, choose the shift,
// encode the tracks. A file of many samples holds them raw first, and
// decodes and encodes them a few tracks at a time.
SampleHolding ChooseHolding(uint64_t sampleCount, const SampleTable& table) {
  // Tested first, so a file over both limits is read in groups. Both comparisons are strict: a
  // file exactly at a limit keeps the simpler holding.
  if (sampleCount * RawSampleBytes > table.budgetBytes) return SampleHolding::Groups;
  // A sample decodes to 7 floats, 28 bytes, so with the default 16 MiB up to 599186 samples are
  // decoded whole and one more makes the file Raw.
  if (sampleCount * ChannelsPerTrack * sizeof(float) > table.cachedBytes) return SampleHolding::Raw;
  return SampleHolding::Whole;
}

ConversionResult ConvertVersion2(InputStream& in, int64_t sourceSize, OutputStream& out, SampleTable& table) {
  uint64_t headerBytes = 0;
  ConversionResult result = CopyHeader(in, sourceSize, out, table, headerBytes);
  if (result.status != ConversionStatus::Converted) return result;
  const uint64_t sampleCount = uint64_t{table.trackCount} * table.Frames();
  const SampleHolding holding = ChooseHolding(sampleCount, table);
  Emitter emitter;
  if (holding != SampleHolding::Whole) {
    result = holding == SampleHolding::Groups ? ConvertByTrackGroups(in, sourceSize, headerBytes, out, emitter, table)
                                              : ConvertHeldSamples(in, sourceSize, headerBytes, out, emitter, table);
  } else if (!ReserveSamples(table, sampleCount * ChannelsPerTrack)) {
    result = Fail(Failure::OutOfMemory);
  } else {
    float largest = 0.0f;
    result = ReadSamples(in, table, largest);
    if (result.status == ConversionStatus::Converted) result = ChooseShift(largest, out, table);
    if (result.status == ConversionStatus::Converted)
      result = EncodeTracks(out, emitter, table.View(), 0, table.trackCount, false);
  }
  result.holding = holding;
  result.statistics = emitter.statistics;
  return result;
}
