// The format's rules for the samples: the translation shift and tolerance,
// the rotation test, the header and the shift written after it; and the
// results every stage returns.
#pragma once

#include <cstdint>

#include "convert/format/Format.h"
#include "convert/format/Streams.h"
#include "convert/samples/SampleTable.h"
#include "convert/samples/StreamConverter.h"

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

// The results every stage returns.
inline ConversionResult Fail(Failure failure) { return {ConversionStatus::Failed, failure}; }
inline ConversionResult FailRead(const InputStream& in) {
  return Fail(in.failed ? Failure::ReadFails : Failure::TruncatedFile);
}

// The shift and the tolerance from the largest translation magnitude, and
// the shift written after the header.
ConversionResult ChooseShift(float largest, OutputStream& out, SampleTable& table);
// The header copied with the version set to 3 (the version word itself is
// read already); headerBytes is its size in the source. The claimed samples
// are checked against the file before anything is allocated for them.
ConversionResult CopyHeader(InputStream& in, int64_t sourceSize, OutputStream& out, SampleTable& table,
                            uint64_t& headerBytes);
