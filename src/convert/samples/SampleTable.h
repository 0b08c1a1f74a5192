// The samples of one file as the stages hold them, with the storage kept
// from file to file and the limits that choose how they are held.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "convert/format/Format.h"
#include "convert/samples/SampleView.h"
#include "convert/samples/WorkerPool.h"

// The most memory a file's samples take at once: a file whose samples need
// more is converted a group of tracks at a time, each group's samples read
// on their own. It keeps a 32-bit process within its address space for any
// file the format can hold.
constexpr uint64_t DefaultSampleBudget = uint64_t{256} << 20;
// The decoded samples of a file's tracks that are encoded at once where the
// whole file's would take more: within the processor's cache from their
// decoding to their check, where a table of many megabytes would be fresh
// pages, each touched first by the decoding. With fewer tracks at a time,
// each frame's few samples of them are a read of their own.
constexpr uint64_t DefaultCachedSampleBytes = uint64_t{16} << 20;

// Storage from malloc and realloc, which can grow in place.
struct FreeMemory {
  void operator()(void* memory) const { std::free(memory); }
};

// The pieces that held tracks are split into among the threads, with the
// memory of their samples and blocks, kept from group to group and from
// file to file (TrackEncoding.cpp).
struct TrackPieces;
struct TrackPiecesEnd {
  void operator()(TrackPieces* pieces) const;
};

// Every sample of one file: per track, its seven channels one after the
// other, each channel's values in frame order, so that a channel is encoded
// and checked where it lies.
struct SampleTable {
  uint16_t trackCount = 0;
  int32_t frameCount = 0;  // as stored; 0 or less holds no samples
  std::unique_ptr<float[], FreeMemory> values;
  // Storage kept from file to file: values has room for this many floats,
  // and the source is read through readBlock.
  uint64_t capacity = 0;
  std::unique_ptr<uint8_t[], FreeMemory> readBlock;
  uint64_t readBlockCapacity = 0;
  // The raw samples of a file, or of a group of its tracks, read whole.
  std::unique_ptr<uint8_t[], FreeMemory> raw;
  uint64_t rawCapacity = 0;
  // Bytes from the start of values and of raw handed to PrefaultOnClosingThreads.
  uint64_t valuesPrefaulted = 0;
  uint64_t rawPrefaulted = 0;
  TranslationShift shift;
  float tolerance = MinTolerance;
  // Bytes of raw samples held at once (see DefaultSampleBudget).
  uint64_t budgetBytes = DefaultSampleBudget;
  // Bytes of decoded samples above which the tracks go through values a few
  // at a time (see DefaultCachedSampleBytes).
  uint64_t cachedBytes = DefaultCachedSampleBytes;
  // The threads that the pieces of each stage are produced on, the caller's
  // among them (null: the caller's alone). The pieces and the way they go
  // are the same either way, and so is the result.
  WorkerPool* workers = nullptr;
  std::unique_ptr<TrackPieces, TrackPiecesEnd> pieces;

  uint64_t Frames() const { return frameCount > 0 ? static_cast<uint64_t>(frameCount) : 0; }
  float Value(uint32_t track, uint64_t frame, int channel) const {
    return values[(uint64_t{track} * 7 + channel) * Frames() + frame];
  }
  SampleView View() const { return {values.get(), trackCount, frameCount, shift, tolerance}; }
};
