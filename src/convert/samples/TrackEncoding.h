// Within the stream conversion: the encoding of a file's tracks, with the
// check of each block where it is asked for.
#pragma once

#include <cstddef>
#include <cstdint>

#include "convert/samples/StreamConverter.h"
#include "convert/search/Emission.h"

// Pieces done ahead of the one whose result is taken next, per thread.
constexpr size_t PiecesAheadPerThread = 2;

// The threads that produce pieces: the workers and the caller.
inline size_t PieceThreads(const WorkerPool& workers) { return WorkerCount(workers) + 1; }
// With fewer threads than this, a clip's pieces cost more (their own
// memory, the copies of their blocks, the hand-overs) than the threads gain,
// and a clip converts as on one thread (docs/speed.md).
constexpr size_t MinPieceThreads = 4;
inline bool Parallel(const WorkerPool* workers) { return workers && PieceThreads(*workers) >= MinPieceThreads; }

// Writes the blocks of the table's tracks from first on, count of them, each
// checked against its samples as soon as it is written with verify.
ConversionResult EncodeTracks(OutputStream& out, Emitter& emitter, const SampleView& table, uint32_t first,
                              uint32_t count, bool verify);
// A file decoded whole is encoded in pieces on the threads where it has
// several tracks and this many bytes of decoded samples or more; a smaller
// one costs more to hand over than its encoding takes (docs/speed.md).
constexpr uint64_t MinSplitDecodedBytes = uint64_t{1} << 20;
bool SplitsDecodedTracks(const SampleTable& table);
// Writes the blocks of every track of the table, each checked against its
// samples as soon as it is written, in pieces on the threads.
ConversionResult EncodeDecodedTracksInPieces(OutputStream& out, Emitter& emitter, SampleTable& table);
// Encodes and checks tracks whose raw samples are held in region, frame f's
// of them from region + f * frameBytes on, decoded a few tracks at a time;
// raw samples that no longer decode within largest fail the read.
ConversionResult EncodeHeldTracks(const uint8_t* region, size_t frameBytes, uint32_t tracks, float largest,
                                  OutputStream& out, Emitter& emitter, SampleTable& table);
