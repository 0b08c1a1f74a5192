// The encoding of a file's tracks, each block checked against its samples
// as soon as it is written: from decoded samples, or from raw ones decoded a
// few tracks at a time. The work goes in pieces whose sizes are the work's
// alone; ProduceInOrder runs them on the table's threads, or on the
// caller's alone without any, and they are written in track order, so that
// what is written and the failure met first are the same at every count.
#include "convert/samples/TrackEncoding.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "convert/samples/SampleDecoding.h"
#include "convert/samples/SampleMemory.h"
#include "convert/samples/SampleRules.h"
#include "convert/samples/Verification.h"
#include "convert/search/Segmentation.h"

namespace {

// A track block takes at most this many bytes: its count word, seven channel
// count words and at most 0xFFFF words of intervals. A longer one fails.
constexpr size_t MaxTrackBlockBytes = 2 * (size_t{0xFFFF} + 8);

}  // namespace

namespace {

// Checks the blocks of the view's tracks from first on, count of them,
// written one after the other from position up to end and all still in
// out's buffer, against their samples.
bool VerifyBufferedBlocks(const OutputStream& out, const SampleView& table, uint64_t position, uint64_t end,
                          uint32_t first, uint32_t count) {
  if (count == 0) return true;
  // A block that fits the limit never reaches the buffer's flush size.
  if (position < out.flushedBytes || end < position || end > OutputPosition(out)) return false;
  const size_t at = static_cast<size_t>(position - out.flushedBytes);
  InputStream written;
  AttachInputView(written, out.buffer.data() + at, static_cast<size_t>(end - position));
  Decoder decoder;
  decoder.in = &written;
  for (uint32_t t = first; t < first + count; ++t)
    if (!VerifyTrackBlock(decoder, table, t)) return false;
  return written.position == written.end;
}

}  // namespace

// Writes the blocks of the table's tracks from first on, count of them, each
// checked against its samples from the bytes in out's buffer before they
// leave it: those it holds are checked before it is written out, which it is
// before a block that might not fit in it whole, and the last ones at the
// end. No later write or patch reaches a block once it is checked, so the
// bytes checked are the bytes that go to the file. (Checked a buffer at a
// time rather than each block as it is done, the encoding's code and data
// stay in the processor's caches from one track to the next.) A failure is
// the first in track order: a block that doesn't check, before a later
// track too long.
ConversionResult EncodeTracks(OutputStream& out, Emitter& emitter, const SampleView& table, uint32_t first,
                              uint32_t count) {
  const uint64_t frames = table.Frames();
  // The blocks written and not yet checked: from unchecked on, at uncheckedPosition.
  uint32_t unchecked = first;
  uint64_t uncheckedPosition = OutputPosition(out);
  for (uint32_t t = first; t < first + count; ++t) {
    if (out.buffer.size() + MaxTrackBlockBytes >= OutputFlushSize) {
      if (!VerifyBufferedBlocks(out, table, uncheckedPosition, OutputPosition(out), unchecked, t - unchecked))
        return Fail(Failure::VerifyFails);
      FlushOutput(out);
      unchecked = t;
      uncheckedPosition = OutputPosition(out);
    }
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
      if (channelWordCount > 0xFFFF || trackWordCount > 0xFFFF) {
        if (!VerifyBufferedBlocks(out, table, uncheckedPosition, trackPosition, unchecked, t - unchecked))
          return Fail(Failure::VerifyFails);
        return Fail(Failure::TrackTooLong);
      }
      PatchU16(out, channelPosition, static_cast<uint16_t>(channelWordCount));
    }
    PatchU16(out, trackPosition, static_cast<uint16_t>(trackWordCount));
    if (out.failed) return Fail(Failure::WriteFails);
  }
  if (!VerifyBufferedBlocks(out, table, uncheckedPosition, OutputPosition(out), unchecked, first + count - unchecked))
    return Fail(Failure::VerifyFails);
  return {ConversionStatus::Converted, Failure::None};
}

namespace {

// Decoded samples encoded in pieces: each of this many bytes or more (a
// track at least) is encoded and checked into an output of its own. The
// size is the work's: a piece's hand-over (a few tens of microseconds) is
// small beside its encoding (a few hundred). Small pieces, one in flight
// per thread and two more, keep their blocks within the memory a run may
// take.
constexpr uint64_t TrackPieceBytes = uint64_t{512} << 10;

constexpr size_t TrackPiecesBeyondThreads = 2;
// Raw samples decoded in pieces: blocks of frames of about this many raw
// bytes (16 frames at least, so that a block's values of a channel are
// whole lines of the processor's cache where the channel's are).
constexpr uint64_t DecodeBlockBytes = uint64_t{256} << 10;
constexpr uint64_t DecodeBlockFrameStep = 16;

// One piece of the tracks: its blocks encoded and checked into an output of
// its own.
struct TrackPiece {
  uint32_t first = 0;
  uint32_t count = 0;
  OutputStream out;
  Emitter emitter;
  ConversionResult result;
};

}  // namespace

struct TrackPieces {
  std::vector<TrackPiece> pieces;
};

void TrackPiecesEnd::operator()(TrackPieces* pieces) const { delete pieces; }

namespace {

// Decodes the raw samples of count tracks from first on, frame f's of them
// from region + f * frameBytes + first's place, into the table, a block of
// frames a piece. False where a block fails the rotation test or decodes
// beyond largest: the first such block in order stops the rest, and since
// the tracks are encoded only once all are decoded, which block failed
// makes no difference to what is written.
bool DecodeColumns(const uint8_t* region, size_t frameBytes, uint32_t first, uint32_t count, float largest,
                   SampleTable& table) {
  WorkerPool* const workers = table.workers;
  const uint64_t frames = table.Frames();
  const uint64_t spanBytes = std::max<uint64_t>(uint64_t{count} * RawSampleBytes, 1);
  const uint64_t blockFrames = std::max<uint64_t>(
      DecodeBlockBytes / spanBytes / DecodeBlockFrameStep * DecodeBlockFrameStep, DecodeBlockFrameStep);
  const size_t blocks = static_cast<size_t>((frames + blockFrames - 1) / blockFrames);
  const uint8_t* const columns = region + size_t{first} * RawSampleBytes;
  std::vector<char> decoded(blocks, 0);
  ProduceInOrder(
      workers, blocks, PieceWindow(workers, PiecesAheadPerThread, 0),
      [&](size_t i) {
        const uint64_t from = i * blockFrames;
        float blockLargest = 0.0f;
        decoded[i] = DecodeSampleColumns(columns + from * frameBytes, frameBytes, from,
                                         std::min(blockFrames, frames - from), count, frames, table.values.get(),
                                         blockLargest) &&
                     blockLargest <= largest;
      },
      [&](size_t i) { return decoded[i] != 0; });
  for (char block : decoded)
    if (!block) return false;
  return true;
}

}  // namespace

ConversionResult EncodeTableTracks(OutputStream& out, Emitter& emitter, SampleTable& table) {
  WorkerPool* const workers = table.workers;
  const uint64_t frames = table.Frames();
  const uint32_t tracks = table.trackCount;
  const uint64_t trackBytes = frames * ChannelsPerTrack * sizeof(float);
  // One piece has nothing to hand over and nothing to keep apart.
  if (uint64_t{tracks} * trackBytes < MinSplitTableBytes) return EncodeTracks(out, emitter, table.View(), 0, tracks);
  const uint32_t pieceTracks =
      static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(TrackPieceBytes / trackBytes, 1), tracks));
  const size_t count = (tracks + pieceTracks - 1) / pieceTracks;
  const size_t window = std::min(PieceWindow(workers, 1, TrackPiecesBeyondThreads), count);
  if (!table.pieces) table.pieces.reset(new TrackPieces);
  std::vector<TrackPiece>& pieces = table.pieces->pieces;
  if (pieces.size() < window) pieces.resize(window);
  // Room for the most that a track's block within the limit can take: a
  // channel's values, one header for each MaxDataFrames of them at most (a
  // shorter data interval is followed by a compressed one, which takes
  // fewer words than its frames), and the count words; more is a track too
  // long. A buffer that grows frees its old memory, and freeing costs every
  // processor that the run's threads were on a flush of their address
  // translations. Taken here, on this thread, before any piece starts:
  // memory that isn't there stops the file before the workers begin, and
  // they allocate nothing, so no memory of their own either.
  const uint64_t channelRoom = frames + frames / MaxDataFrames + 2;
  const uint64_t trackRoom = std::min<uint64_t>((channelRoom * ChannelsPerTrack + 8) * 2, MaxTrackBlockBytes);
  for (size_t k = 0; k < window; ++k) pieces[k].out.buffer.reserve(static_cast<size_t>(pieceTracks * trackRoom));
  const SampleView view = table.View();
  ConversionResult result{ConversionStatus::Converted, Failure::None};
  // The extremes of the file so far, which each piece starts from: its
  // values then go through RecordExtremes one by one only where they pass
  // them (from 0, each piece's first values of every channel did, and its
  // emission took a sixth longer). The merged extremes are the same: a
  // piece's are those or beyond. Published by the caller as it takes each
  // piece, read by the threads as they begin one.
  std::atomic<float> largestSoFar{emitter.statistics.maxValue}, leastSoFar{emitter.statistics.minValue};
  ProduceInOrder(
      workers, count, window,
      [&](size_t i) {
        TrackPiece& piece = pieces[i % window];
        piece.first = static_cast<uint32_t>(i) * pieceTracks;
        piece.count = std::min(pieceTracks, tracks - piece.first);
        StartOutput(piece.out, nullptr);
        piece.emitter = Emitter();
        piece.emitter.statistics.maxValue = largestSoFar.load(std::memory_order_relaxed);
        piece.emitter.statistics.minValue = leastSoFar.load(std::memory_order_relaxed);
        SampleView samples = view;
        samples.values = view.values + uint64_t{piece.first} * frames * ChannelsPerTrack;
        samples.trackCount = static_cast<uint16_t>(piece.count);
        piece.result = EncodeTracks(piece.out, piece.emitter, samples, 0, piece.count);
      },
      [&](size_t i) {
        // In track order: a track that fails leaves the blocks before it
        // and what its own block had written, as a piece of all of them would.
        TrackPiece& piece = pieces[i % window];
        WriteFinishedBytes(out, piece.out.buffer.data(), piece.out.buffer.size());
        MergeStatistics(emitter.statistics, piece.emitter.statistics);
        largestSoFar.store(emitter.statistics.maxValue, std::memory_order_relaxed);
        leastSoFar.store(emitter.statistics.minValue, std::memory_order_relaxed);
        if (piece.result.status != ConversionStatus::Converted) {
          result = piece.result;
          return false;
        }
        if (out.failed) result = Fail(Failure::WriteFails);
        return !out.failed;
      });
  return result;
}

// Encodes and checks tracks whose raw samples are held in region, frame f's
// of them from region + f * frameBytes on, tracks of them: decoded a few
// tracks at a time into the table, within table.cachedBytes, each step's
// frames in blocks and then its tracks in pieces. largest is the largest
// translation magnitude that the shift was chosen by: raw samples that no
// longer decode within it, or no longer pass the rotation test, have
// changed since (a source changed on disk) and fail the read.
// table.trackCount becomes the last few's.
ConversionResult EncodeHeldTracks(const uint8_t* region, size_t frameBytes, uint32_t tracks, float largest,
                                  OutputStream& out, Emitter& emitter, SampleTable& table) {
  const uint64_t frames = table.Frames();
  const uint64_t trackBytes = std::max<uint64_t>(frames * ChannelsPerTrack * sizeof(float), 1);
  const uint32_t step =
      static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(table.cachedBytes / trackBytes, 1), tracks));
  if (!ReserveSamples(table, uint64_t{step} * frames * ChannelsPerTrack)) return Fail(Failure::OutOfMemory);
  for (uint32_t first = 0; first < tracks; first += step) {
    const uint32_t count = std::min(step, tracks - first);
    table.trackCount = static_cast<uint16_t>(count);
    if (!DecodeColumns(region, frameBytes, first, count, largest, table)) return Fail(Failure::ReadFails);
    const ConversionResult result = EncodeTableTracks(out, emitter, table);
    if (result.status != ConversionStatus::Converted) return result;
  }
  return {ConversionStatus::Converted, Failure::None};
}
