// The encoding of a file's tracks, each block checked against its samples
// as soon as it is written where the caller asks: from decoded samples, or
// from raw ones decoded a few tracks at a time, on one thread or in pieces
// on many with what one thread writes and meets first.
#include "convert/samples/TrackEncoding.h"

#include <algorithm>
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

namespace {

// Decoded samples encoded on the threads: each piece of this many bytes or
// more (a track at least) is encoded and checked on a thread of its own,
// into an output of its own. Small pieces, one in flight per thread and two
// more, keep their blocks within the memory a run may take.
constexpr uint64_t TrackPieceBytes = uint64_t{512} << 10;
constexpr size_t TrackPiecesBeyondThreads = 2;
// Raw samples decoded on the threads: blocks of frames of about this many
// raw bytes (16 frames at least, so that a block's values of a channel are
// whole lines of the processor's cache where the channel's are).
constexpr uint64_t DecodeBlockBytes = uint64_t{256} << 10;
constexpr uint64_t DecodeBlockFrameStep = 16;

// One piece of the tracks on a thread: its blocks encoded and checked into
// an output of its own.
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
// from region + f * frameBytes + first's place, into the table, on the
// threads a block of frames each. False where a block fails the rotation
// test or decodes beyond largest: one thread decodes all of them before it
// encodes any, so which block fails makes no difference.
bool DecodeColumnsInPieces(const uint8_t* region, size_t frameBytes, uint32_t first, uint32_t count, float largest,
                           SampleTable& table) {
  WorkerPool& workers = *table.workers;
  const uint64_t frames = table.Frames();
  const uint64_t spanBytes = uint64_t{count} * RawSampleBytes;
  const uint64_t blockFrames = std::max<uint64_t>(
      DecodeBlockBytes / spanBytes / DecodeBlockFrameStep * DecodeBlockFrameStep, DecodeBlockFrameStep);
  const size_t blocks = static_cast<size_t>((frames + blockFrames - 1) / blockFrames);
  const uint8_t* const columns = region + size_t{first} * RawSampleBytes;
  std::vector<char> decoded(blocks, 0);
  ProduceInOrder(
      &workers, blocks, PiecesAheadPerThread * PieceThreads(workers),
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

ConversionResult EncodeDecodedTracksInPieces(OutputStream& out, Emitter& emitter, SampleTable& table) {
  WorkerPool& workers = *table.workers;
  const uint64_t frames = table.Frames();
  const uint32_t tracks = table.trackCount;
  const uint64_t trackBytes = frames * ChannelsPerTrack * sizeof(float);
  const uint32_t pieceTracks =
      static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(TrackPieceBytes / trackBytes, 1), tracks));
  const size_t count = (tracks + pieceTracks - 1) / pieceTracks;
  const size_t window = std::min(PieceThreads(workers) + TrackPiecesBeyondThreads, count);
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
  ProduceInOrder(
      &workers, count, window,
      [&](size_t i) {
        TrackPiece& piece = pieces[i % window];
        piece.first = static_cast<uint32_t>(i) * pieceTracks;
        piece.count = std::min(pieceTracks, tracks - piece.first);
        StartOutput(piece.out, nullptr);
        piece.emitter = Emitter();
        SampleView samples = view;
        samples.values = view.values + uint64_t{piece.first} * frames * ChannelsPerTrack;
        samples.trackCount = static_cast<uint16_t>(piece.count);
        piece.result = EncodeTracks(piece.out, piece.emitter, samples, 0, piece.count, true);
      },
      [&](size_t i) {
        // In track order: a track that fails leaves the blocks before it
        // and what its own block had written, as on one thread.
        TrackPiece& piece = pieces[i % window];
        WriteFinishedBytes(out, piece.out.buffer.data(), piece.out.buffer.size());
        MergeStatistics(emitter.statistics, piece.emitter.statistics);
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
  // On the threads: each step's frames decoded in blocks, then its tracks
  // encoded in pieces.
  const bool threads = Parallel(table.workers) && tracks > 1;
  if (!ReserveSamples(table, uint64_t{step} * frames * ChannelsPerTrack)) return Fail(Failure::OutOfMemory);
  for (uint32_t first = 0; first < tracks; first += step) {
    const uint32_t count = std::min(step, tracks - first);
    table.trackCount = static_cast<uint16_t>(count);
    float decodedLargest = 0.0f;
    const bool decoded = threads ? DecodeColumnsInPieces(region, frameBytes, first, count, largest, table)
                                 : DecodeSampleColumns(region + size_t{first} * RawSampleBytes, frameBytes, 0, frames,
                                                       count, frames, table.values.get(), decodedLargest) &&
                                       decodedLargest <= largest;
    if (!decoded) return Fail(Failure::ReadFails);
    const ConversionResult result = threads && count > 1 ? EncodeDecodedTracksInPieces(out, emitter, table)
                                                         : EncodeTracks(out, emitter, table.View(), 0, count, true);
    if (result.status != ConversionStatus::Converted) return result;
  }
  return {ConversionStatus::Converted, Failure::None};
}

bool SplitsDecodedTracks(const SampleTable& table) {
  return Parallel(table.workers) && table.trackCount > 1 &&
         uint64_t{table.trackCount} * table.Frames() * ChannelsPerTrack * sizeof(float) >= MinSplitDecodedBytes;
}
