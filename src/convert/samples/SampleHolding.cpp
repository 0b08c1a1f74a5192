// The three ways of holding a file's samples while it is converted: decoded
// whole, frame after frame; held raw (where they lie in memory, mapped, or
// read whole), tested and measured in one pass, then decoded and encoded a
// few tracks at a time; or, beyond the budget, tested in one pass, then read
// and encoded a group of tracks at a time. Each reads, tests and decodes in
// pieces of sizes of its own, which ProduceInOrder runs on the table's
// threads or on the caller's alone: the outcome is the same at every count.
#include "convert/samples/SampleHolding.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "convert/samples/SampleDecoding.h"
#include "convert/samples/SampleMemory.h"
#include "convert/samples/SampleRules.h"
#include "convert/samples/TrackEncoding.h"
#include "convert/samples/Verification.h"
#include "platform/Platform.h"

namespace {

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

// The raw samples of a file decoded whole read and decoded as one piece,
// a block after the other: a block alone is a few tens of microseconds of
// work, about what its hand-over to another thread costs.
constexpr size_t ReadPieceBytes = size_t{512} << 10;

// The frames of the next block of a file decoded whole: the whole ones that
// the stream's buffer holds (buffered bytes of it), or else a read block's,
// left of them at most.
uint64_t NextBlockFrames(size_t buffered, size_t frameBytes, uint64_t blockFrames, uint64_t left) {
  return std::min<uint64_t>(buffered >= frameBytes ? buffered / frameBytes : blockFrames, left);
}

// How a piece of positioned reads on the threads ended.
enum class PieceOutcome : int8_t { Whole, Short, ReadError, UnusableRotation };

PieceOutcome ShortOrError(int64_t got) { return got < 0 ? PieceOutcome::ReadError : PieceOutcome::Short; }

// What one thread meets first: the first piece in order that didn't end whole.
ConversionResult FirstPieceFailure(InputStream& in, const std::vector<PieceOutcome>& outcomes) {
  for (PieceOutcome outcome : outcomes) {
    if (outcome == PieceOutcome::Whole) continue;
    if (outcome == PieceOutcome::UnusableRotation) return Fail(Failure::UnusableRotation);
    if (outcome == PieceOutcome::ReadError) in.failed = true;
    return FailRead(in);
  }
  return {ConversionStatus::Converted, Failure::None};
}

}  // namespace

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

// Every sample of the file, frame after frame, decoded into the table, in
// blocks of whole frames: what the stream's buffer holds already (all of a
// small file) where it lies, then blocks read straight from the file at
// their places, each decoded into its frames' places while the copy is
// still in the processor's cache. The blocks go in pieces of ReadPieceBytes
// or more, one after the other within a piece. The first block in order
// that doesn't read whole, or holds an unusable rotation, stops the rest and
// says why, as a reading from start to end would have.
ConversionResult ReadSamples(InputStream& in, uint64_t headerBytes, SampleTable& table, float& largest) {
  const uint32_t trackCount = table.trackCount;
  const uint64_t frames = table.Frames();
  const size_t frameBytes = size_t{trackCount} * RawSampleBytes;
  // Without tracks there is nothing to read, however many frames are claimed.
  if (frameBytes == 0 || frames == 0) return {ConversionStatus::Converted, Failure::None};
  const uint64_t blockFrames = BlockFrames(frameBytes);
  struct Block {
    uint64_t first, count;
  };
  std::vector<Block> blocks;
  const size_t buffered = in.end - in.position;
  // After the first block, what the buffer holds is less than a frame.
  for (uint64_t first = 0, count = 0; first < frames; first += count) {
    count = NextBlockFrames(first == 0 ? buffered : 0, frameBytes, blockFrames, frames - first);
    blocks.push_back({first, count});
  }
  const size_t blockBytes = static_cast<size_t>(std::min(blockFrames, frames)) * frameBytes;
  const size_t perPiece = std::max<size_t>(ReadPieceBytes / blockBytes, 1);
  const size_t pieces = (blocks.size() + perPiece - 1) / perPiece;
  const size_t window = std::min(PieceWindow(table.workers, PiecesAheadPerThread, 0), pieces);
  // Room for a block of each piece in flight, where any is read.
  if (in.file && frames * frameBytes > buffered &&
      !Reserve(table.readBlock, table.readBlockCapacity, uint64_t{window} * blockBytes))
    return Fail(Failure::OutOfMemory);
  std::vector<PieceOutcome> outcome(blocks.size(), PieceOutcome::Whole);
  std::vector<float> largestOf(pieces, 0.0f);
  const uint8_t* const there = in.data + in.position;
  // The outcome of block i, read into into where it isn't buffered.
  const auto readBlock = [&](size_t i, uint8_t* into, float& blockLargest) {
    const Block block = blocks[i];
    const size_t bytes = static_cast<size_t>(block.count) * frameBytes;
    const uint64_t at = block.first * frameBytes;  // from the first sample on
    const uint8_t* raw = nullptr;
    if (at + bytes <= buffered) {
      raw = there + at;
    } else if (in.file) {
      const int64_t got = ReadFileAt(in.file, headerBytes + at, into, bytes);
      if (got != static_cast<int64_t>(bytes)) return ShortOrError(got);
      raw = into;
    } else {
      return PieceOutcome::Short;
    }
    if (!DecodeSampleFrames(raw, block.first, block.count, trackCount, frames, table.values.get(), blockLargest))
      return PieceOutcome::UnusableRotation;
    return PieceOutcome::Whole;
  };
  ProduceInOrder(
      table.workers, pieces, window,
      [&](size_t p) {
        uint8_t* into = table.readBlock.get() + (p % window) * blockBytes;
        for (size_t i = p * perPiece; i < std::min(blocks.size(), (p + 1) * perPiece); ++i) {
          outcome[i] = readBlock(i, into, largestOf[p]);
          if (outcome[i] != PieceOutcome::Whole) return;
        }
      },
      [&](size_t p) {
        if (largestOf[p] > largest) largest = largestOf[p];
        for (size_t i = p * perPiece; i < std::min(blocks.size(), (p + 1) * perPiece); ++i)
          if (outcome[i] != PieceOutcome::Whole) return false;
        return true;
      });
  in.position = in.end = 0;
  return FirstPieceFailure(in, outcome);
}

namespace {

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

// Frames of a track group read as one piece: 512 positioned reads.
constexpr uint64_t GroupReadPieceFrames = 512;

// Held raw samples are tested in pieces of this many bytes: the test of one
// takes a millisecond or more, far beyond its hand-over.
constexpr uint64_t ScanPieceBytes = uint64_t{4} << 20;

// ScanSamples over raw samples held whole, in pieces: the same outcome,
// since the rotation test fails or not whatever the order, and the largest
// magnitude of the pieces is the largest of all (a NaN raises none). The
// first piece in order that fails stops the rest.
bool ScanHeldSamples(WorkerPool* workers, const uint8_t* raw, uint64_t count, float& largest) {
  const uint64_t pieceSamples = ScanPieceBytes / RawSampleBytes;
  const size_t pieces = static_cast<size_t>((count + pieceSamples - 1) / pieceSamples);
  std::vector<float> largestOf(pieces, 0.0f);
  std::vector<char> usable(pieces, 0);
  bool all = true;
  ProduceInOrder(
      workers, pieces, PieceWindow(workers, PiecesAheadPerThread, 0),
      [&](size_t i) {
        const uint64_t first = i * pieceSamples;
        usable[i] = ScanSamples(raw + first * RawSampleBytes, std::min(pieceSamples, count - first), largestOf[i]);
      },
      [&](size_t i) {
        all = all && usable[i];
        if (largestOf[i] > largest) largest = largestOf[i];
        return all;
      });
  return all;
}

// Unmaps on every way out.
struct MappingGuard {
  FileMapping mapping;
  ~MappingGuard() { Unmap(mapping); }
};

}  // namespace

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
  return result;
}

namespace {

// The raw samples of a group of tracks: a run of the same tracks in every
// frame, read into table.raw frame by frame, one frame's run after the
// other's, in pieces of frames: by positioned reads from a file, or copied
// from bytes in memory. The first frame in order that doesn't read whole
// stops the rest and says why.
ConversionResult ReadTrackGroup(InputStream& in, uint64_t headerBytes, uint32_t trackCount, uint32_t groupFirst,
                                uint32_t tracks, SampleTable& table) {
  const uint64_t frames = table.Frames();
  const size_t spanBytes = size_t{tracks} * RawSampleBytes;
  uint8_t* const raw = table.raw.get();
  const uint8_t* const bytes = in.file ? nullptr : in.data;
  const uint64_t end = in.file ? 0 : in.end;
  if (in.file) in.position = in.end = 0;
  const size_t pieces = static_cast<size_t>((frames + GroupReadPieceFrames - 1) / GroupReadPieceFrames);
  std::vector<PieceOutcome> outcome(pieces, PieceOutcome::Whole);
  ProduceInOrder(
      table.workers, pieces, PieceWindow(table.workers, PiecesAheadPerThread, 0),
      [&](size_t i) {
        const uint64_t first = i * GroupReadPieceFrames;
        for (uint64_t f = first; f < std::min(frames, first + GroupReadPieceFrames); ++f) {
          const uint64_t at = headerBytes + (f * trackCount + groupFirst) * RawSampleBytes;
          if (!bytes) {
            const int64_t got = ReadFileAt(in.file, at, raw + f * spanBytes, spanBytes);
            if (got == static_cast<int64_t>(spanBytes)) continue;
            outcome[i] = ShortOrError(got);
            return;
          }
          if (at > end || end - at < spanBytes) {
            outcome[i] = PieceOutcome::Short;
            return;
          }
          std::memcpy(raw + f * spanBytes, bytes + at, spanBytes);
        }
      },
      [&](size_t i) { return outcome[i] == PieceOutcome::Whole; });
  return FirstPieceFailure(in, outcome);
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

}  // namespace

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
  return result;
}
