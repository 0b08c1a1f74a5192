// The encoding of a file's tracks, each block checked against its samples
// as soon as it is written where the caller asks: from decoded samples, or
// from raw ones decoded a few tracks at a time, on one thread or in pieces
// on many with what one thread writes and meets first.
#include "convert/TrackEncoding.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "convert/Verification.h"
#include "convert/SampleMemory.h"
#include "convert/SampleRules.h"
#include "convert/Segmentation.h"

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

// Held raw samples split among the threads: each piece of this many bytes
// or more (a track at least) is decoded, encoded and checked on a thread of
// its own, into memory of its own. Each piece in flight holds its decoded
// samples and its blocks, beside a group's raw samples that may take the
// whole sample budget: small pieces, and one in flight per thread and two
// more, keep them within the memory a run may take.
constexpr uint64_t TrackPieceBytes = uint64_t{512} << 10;
constexpr size_t TrackPiecesBeyondThreads = 2;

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

}  // namespace

struct TrackPieces {
  std::vector<TrackPiece> pieces;
  // Block memory not in use: a piece's blocks move to its group's list when
  // taken, and their memory comes back here once they are written out.
  std::vector<std::vector<uint8_t>> spare;
};

void TrackPiecesEnd::operator()(TrackPieces* pieces) const { delete pieces; }

namespace {

bool DecodePiece(const uint8_t* region, size_t frameBytes, float largest, const SampleTable& table, TrackPiece& piece) {
  const uint64_t frames = table.Frames();
  float decodedLargest = 0.0f;
  return Reserve(piece.values, piece.capacity, uint64_t{piece.count} * frames * ChannelsPerTrack) &&
         DecodeSampleColumns(region + size_t{piece.first} * RawSampleBytes, frameBytes, 0, frames, piece.count, frames,
                             piece.values.get(), decodedLargest) &&
         decodedLargest <= largest;
}

// The tracks' blocks in pieces on the threads, with what one thread writes
// and meets first: from decoded samples (every track's in decoded, laid out
// as the table's), or else from raw ones in region, decoded a piece at a
// time. One thread decodes a group's raw samples all before it encodes any
// of its tracks: a group that doesn't decode fails the read before any of
// its tracks fails, and leaves nothing of the group written. So a group's
// blocks wait until the group is done, and go to out in track order with
// their counts merged in that order; a track that fails leaves its group's
// blocks before it and what its own block had written. The blocks wait in
// the pieces' own memory, which is written out from where it lies.
ConversionResult EncodeTracksInPieces(const uint8_t* region, size_t frameBytes, const float* decoded, uint32_t tracks,
                                      float largest, uint32_t step, OutputStream& out, Emitter& emitter,
                                      SampleTable& table) {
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
  const size_t window = std::min(PieceThreads(workers) + TrackPiecesBeyondThreads, spans.size());
  if (!table.pieces) table.pieces.reset(new TrackPieces);
  TrackPieces& store = *table.pieces;
  if (store.pieces.size() < window) store.pieces.resize(window);
  std::vector<TrackPiece>& pieces = store.pieces;
  SampleView view = table.View();
  ConversionResult result{ConversionStatus::Converted, Failure::None};
  std::vector<std::vector<uint8_t>> groupBlocks;  // of the group being consumed, a piece's each
  Emitter groupCounts;
  const auto takeBlocks = [&](TrackPiece& piece) {
    groupBlocks.push_back(std::move(piece.out.buffer));
    piece.out.buffer.clear();
    if (!store.spare.empty()) {
      piece.out.buffer = std::move(store.spare.back());
      store.spare.pop_back();
    }
  };
  const auto putGroup = [&] {
    for (std::vector<uint8_t>& blocks : groupBlocks) {
      WriteFinishedBytes(out, blocks.data(), blocks.size());
      store.spare.push_back(std::move(blocks));
    }
    groupBlocks.clear();
    MergeStatistics(emitter.statistics, groupCounts.statistics);
    groupCounts = Emitter();
  };
  ProduceInOrder(
      &workers, spans.size(), window,
      [&](size_t i) {
        TrackPiece& piece = pieces[i % window];
        piece.first = spans[i].first;
        piece.count = spans[i].count;
        piece.group = spans[i].group;
        piece.decoded = decoded || DecodePiece(region, frameBytes, largest, table, piece);
        if (!piece.decoded) return;
        StartOutput(piece.out, nullptr);
        // Room for as many words as the samples' channels have values, which
        // the blocks nearly always stay within: a buffer that grows frees its
        // old memory, and freeing costs every processor that the run's
        // threads were on a flush of their address translations.
        piece.out.buffer.reserve(static_cast<size_t>(piece.count * (table.Frames() * ChannelsPerTrack + 8) * 2));
        piece.emitter = Emitter();
        SampleView samples = view;
        samples.values =
            decoded ? decoded + uint64_t{piece.first} * table.Frames() * ChannelsPerTrack : piece.values.get();
        samples.trackCount = piece.count;
        piece.result = EncodeTracks(piece.out, piece.emitter, samples, 0, piece.count, true);
      },
      [&](size_t i) {
        TrackPiece& piece = pieces[i % window];
        if (!piece.decoded) {
          result = Fail(Failure::ReadFails);
          return false;
        }
        if (piece.result.status != ConversionStatus::Converted) {
          result = piece.result;
          // The rest of its group was decoded before any of it was encoded.
          TrackPiece rest;
          for (size_t j = i + 1; !decoded && j < spans.size() && spans[j].group == piece.group; ++j) {
            rest.first = spans[j].first;
            rest.count = spans[j].count;
            if (!DecodePiece(region, frameBytes, largest, table, rest)) result = Fail(Failure::ReadFails);
          }
          if (result.failure == Failure::ReadFails) return false;
          takeBlocks(piece);
          putGroup();
          return false;
        }
        takeBlocks(piece);
        MergeStatistics(groupCounts.statistics, piece.emitter.statistics);
        if (i + 1 < spans.size() && spans[i + 1].group == piece.group) return true;
        putGroup();
        if (out.failed) result = Fail(Failure::WriteFails);
        return !out.failed;
      });
  // A group left unwritten by a failure gives its memory back.
  for (std::vector<uint8_t>& blocks : groupBlocks) store.spare.push_back(std::move(blocks));
  return result;
}

}  // namespace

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
  if (Parallel(table.workers) && tracks > 1) {
    const ConversionResult result =
        EncodeTracksInPieces(region, frameBytes, nullptr, tracks, largest, step, out, emitter, table);
    table.trackCount = static_cast<uint16_t>(std::min(step, tracks - (tracks - 1) / step * step));
    return result;
  }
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

bool SplitsDecodedTracks(const SampleTable& table) {
  return Parallel(table.workers) && table.trackCount > 1 &&
         uint64_t{table.trackCount} * table.Frames() * ChannelsPerTrack * sizeof(float) >= MinSplitDecodedBytes;
}

ConversionResult EncodeDecodedTracksInPieces(OutputStream& out, Emitter& emitter, SampleTable& table) {
  // Each piece a group of its own: decoded samples have no read left to fail.
  const uint64_t trackBytes = table.Frames() * ChannelsPerTrack * sizeof(float);
  const uint32_t pieceTracks = static_cast<uint32_t>(
      std::min<uint64_t>(std::max<uint64_t>(TrackPieceBytes / trackBytes, 1), table.trackCount));
  return EncodeTracksInPieces(nullptr, 0, table.values.get(), table.trackCount, 0.0f, pieceTracks, out, emitter,
                              table);
}
