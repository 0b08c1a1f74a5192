// One version-2 stream to its version-3 form, the stages in order: copy the
// header, read the samples, choose the shift, encode the tracks. A file of
// many samples holds them raw first, and decodes and encodes them a few
// tracks at a time.
#include "convert/samples/StreamConverter.h"

#include <new>

#include "convert/samples/SampleHolding.h"
#include "convert/samples/SampleMemory.h"
#include "convert/samples/SampleRules.h"
#include "convert/samples/TrackEncoding.h"
#include "convert/search/Emission.h"

ConversionResult ConvertStream(InputStream& in, int64_t sourceSize, OutputStream& out, SampleTable& table) {
  uint32_t version;
  if (!ReadU32(in, version) || static_cast<int32_t>(version) != Version2)
    return {ConversionStatus::NotVersion2, Failure::None};
  return ConvertVersion2(in, sourceSize, out, table);
}

SampleHolding ChooseHolding(uint64_t sampleCount, const SampleTable& table) {
  if (sampleCount * RawSampleBytes > table.budgetBytes) return SampleHolding::Groups;
  if (sampleCount * ChannelsPerTrack * sizeof(float) > table.cachedBytes) return SampleHolding::Raw;
  return SampleHolding::Whole;
}

namespace {

ConversionResult ConvertStages(InputStream& in, int64_t sourceSize, OutputStream& out, SampleTable& table,
                               Emitter& emitter, SampleHolding& holding) {
  uint64_t headerBytes = 0;
  ConversionResult result = CopyHeader(in, sourceSize, out, table, headerBytes);
  if (result.status != ConversionStatus::Converted) return result;
  const uint64_t sampleCount = uint64_t{table.trackCount} * table.Frames();
  holding = ChooseHolding(sampleCount, table);
  if (holding != SampleHolding::Whole) {
    return holding == SampleHolding::Groups ? ConvertByTrackGroups(in, sourceSize, headerBytes, out, emitter, table)
                                            : ConvertHeldSamples(in, sourceSize, headerBytes, out, emitter, table);
  }
  if (!ReserveSamples(table, sampleCount * ChannelsPerTrack)) return Fail(Failure::OutOfMemory);
  float largest = 0.0f;
  result = ReadSamples(in, headerBytes, table, largest);
  if (result.status == ConversionStatus::Converted) result = ChooseShift(largest, out, table);
  if (result.status == ConversionStatus::Converted) result = VerifyWrittenHeader(in, headerBytes, out, table);
  if (result.status == ConversionStatus::Converted) result = EncodeTableTracks(out, emitter, table);
  return result;
}

}  // namespace

ConversionResult ConvertVersion2(InputStream& in, int64_t sourceSize, OutputStream& out, SampleTable& table) {
  Emitter emitter;
  SampleHolding holding = SampleHolding::Whole;
  ConversionResult result;
  try {
    result = ConvertStages(in, sourceSize, out, table, emitter, holding);
  } catch (const std::bad_alloc&) {
    // Memory that a stream, a piece or a production could not get, on this
    // thread or on a worker (handed over in the pieces' order): the one
    // stop for memory, whatever the thread count.
    result = Fail(Failure::OutOfMemory);
  }
  result.holding = holding;
  result.statistics = emitter.statistics;
  return result;
}
