// Within the stream conversion: the encoding of a file's tracks, with the
// check of each block in memory before it is written out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "convert/samples/StreamConverter.h"
#include "convert/search/Emission.h"

// Pieces done ahead of the one whose result is taken next, per thread.
constexpr size_t PiecesAheadPerThread = 2;

// The threads that produce a production's pieces: the pool's workers and
// the caller (the caller alone without a pool). It sizes the window of
// pieces in flight, never the pieces or the way they go.
inline size_t PieceThreads(const WorkerPool* workers) { return (workers ? WorkerCount(*workers) : 0) + 1; }
// Pieces in flight at once, each in memory of its own where it needs any:
// perThread for each thread and extra more, so that no thread waits for
// the caller's taking of a result; or one, where the caller alone produces
// them and takes each in turn, its memory then still in the cache from the
// piece before.
inline size_t PieceWindow(const WorkerPool* workers, size_t perThread, size_t extra) {
  const size_t threads = PieceThreads(workers);
  return threads == 1 ? 1 : threads * perThread + extra;
}

// Writes the blocks of the table's tracks from first on, count of them, each
// checked against its samples in out's buffer, before it leaves it.
ConversionResult EncodeTracks(OutputStream& out, Emitter& emitter, const SampleView& table, uint32_t first,
                              uint32_t count);
// A table of fewer decoded bytes is encoded as one piece, straight into
// the output: its encoding takes a few milliseconds at most, and split, its
// pieces' hand-overs, memory and copies cost about what other threads gain
// (a tree of such files is shared among the threads a file each instead:
// docs/speed.md).
constexpr uint64_t MinSplitTableBytes = uint64_t{4} << 20;
// Writes the blocks of every track of the table, each checked against its
// samples before it leaves the memory it is written in: from
// MinSplitTableBytes on, in pieces of about half a megabyte of decoded
// samples, produced on the table's threads (on this one alone without any)
// and written in track order; a smaller table straight into out.
ConversionResult EncodeTableTracks(OutputStream& out, Emitter& emitter, SampleTable& table);
// Encodes and checks tracks whose raw samples are held in region, frame f's
// of them from region + f * frameBytes on, decoded a few tracks at a time;
// raw samples that no longer decode within largest fail the read.
ConversionResult EncodeHeldTracks(const uint8_t* region, size_t frameBytes, uint32_t tracks, float largest,
                                  OutputStream& out, Emitter& emitter, SampleTable& table);
