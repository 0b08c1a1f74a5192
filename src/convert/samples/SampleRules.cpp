// The format's rules for one file: the shift and the tolerance from the
// largest translation magnitude, the rotation test, and the header copied
// with the version set to 3, its claimed samples checked against the file's
// size before anything is allocated for them.
#include "convert/samples/SampleRules.h"

#include <cmath>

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

}  // namespace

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
