// Converting the bytes of a version-2 form into its version-3 form, in
// memory and on streams: the shift and tolerance, the sample table and its
// decoding, and the encoding of every channel. The stages are in
// SampleRules, SampleMemory, SampleHolding and TrackEncoding.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "convert/Failure.h"
#include "convert/Format.h"
#include "convert/RunStatistics.h"
#include "convert/SampleView.h"
#include "convert/Streams.h"
#include "convert/WorkerPool.h"

// No shift from 1 to 15 can carry a translation of this magnitude or more.
constexpr float TranslationLimit = 16384.0f;

// For a largest magnitude below TranslationLimit.
TranslationShift ComputeTranslationShift(float largestMagnitude);
float ComputeTolerance(uint8_t shift);
// True when the sample's rotation is unusable and the conversion must stop.
bool RotationFails(float q0, float q1, float q2, float q3);
// The same test on the raw components, in integers: a component of -32768 is
// the one beyond 1 in magnitude, and the length and the fourth component are
// within one step of 0 exactly when these raw values are.
inline bool RawRotationFails(const int16_t raw[4]) {
  if (raw[0] == -32768 || raw[1] == -32768 || raw[3] == -32768) return true;
  const int32_t r0 = raw[0], r1 = raw[1], r2 = raw[2], r3 = raw[3];
  return r3 >= -1 && r3 <= 1 && int64_t{r0} * r0 + int64_t{r1} * r1 + int64_t{r2} * r2 <= 1;
}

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
  // Where set, the samples held raw are tested, decoded, encoded and checked
  // on these threads, a few tracks each, for the same result.
  WorkerPool* workers = nullptr;
  std::unique_ptr<TrackPieces, TrackPiecesEnd> pieces;

  uint64_t Frames() const { return frameCount > 0 ? static_cast<uint64_t>(frameCount) : 0; }
  float Value(uint32_t track, uint64_t frame, int channel) const {
    return values[(uint64_t{track} * 7 + channel) * Frames() + frame];
  }
  SampleView View() const { return {values.get(), trackCount, frameCount, shift, tolerance}; }
};

// Decodes count whole frames of raw samples, the first of them frame first,
// into their places in values (laid out as SampleTable's, with frames per
// channel), and raises largest to the largest translation magnitude among
// them; a NaN never raises it. False when any sample's rotation fails: what
// values and largest then hold is of no use.
bool DecodeSampleFrames(const uint8_t* raw, uint64_t first, uint64_t count, uint32_t trackCount, uint64_t frames,
                        float* values, float& largest);
// The same for trackCount tracks of wider frames: frame f's samples of them
// start at raw + f * frameBytes.
bool DecodeSampleColumns(const uint8_t* raw, size_t frameBytes, uint64_t first, uint64_t count, uint32_t trackCount,
                         uint64_t frames, float* values, float& largest);
// The rotation test and the largest translation magnitude of count raw
// samples one after the other, nothing decoded: false when a rotation fails.
bool ScanSamples(const uint8_t* raw, uint64_t count, float& largest);

// Room in table.values for count floats, its contents not kept. Grown in
// place where the system can, so that the pages of an earlier, smaller file
// are used again instead of fresh ones. False when the memory is not there.
bool ReserveSamples(SampleTable& table, uint64_t count);

enum class ConversionStatus {
  Converted,    // the whole version-3 form is in the output
  NotVersion2,  // shorter than 4 bytes, or another version: skipped
  Failed,       // the conversion must end through FailConversion
};

// How a file's samples are held while it is converted: decoded all at once,
// held raw and decoded a few tracks at a time, or read a group of tracks at
// a time (see ConvertStream).
enum class SampleHolding : uint8_t { Whole, Raw, Groups };

struct ConversionResult {
  ConversionStatus status = ConversionStatus::Failed;
  Failure failure = Failure::None;  // with Failed
  // Converted a group of tracks at a time and checked against the samples
  // while they were held: the table then holds only the last group's, and
  // the caller has nothing left to check.
  bool verified = false;
  SampleHolding holding = SampleHolding::Whole;  // once the header is read
  // What the intervals written hold; complete with Converted.
  IntervalStatistics statistics{};
};

// The way that the table's limits choose for a file of this many samples.
SampleHolding ChooseHolding(uint64_t sampleCount, const SampleTable& table);

// Reads a version-2 form of sourceSize bytes (-1 when unknown) from in and
// writes its version-3 form to out. The samples stay in table for checking
// the output afterwards; a table that held an earlier file lends its storage.
// Samples that decode to more than table.cachedBytes are read raw and
// encoded a few tracks at a time; raw samples beyond table.budgetBytes are
// read a group of tracks at a time, with one position after another in the
// source, which must then be a file that can seek or bytes in memory. The
// output is the same.
// Writes are checked by the caller through out.failed.
ConversionResult ConvertStream(InputStream& in, int64_t sourceSize, OutputStream& out, SampleTable& table);
// The same, for a source whose version word has been read and is 2.
ConversionResult ConvertVersion2(InputStream& in, int64_t sourceSize, OutputStream& out, SampleTable& table);
