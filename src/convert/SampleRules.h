// Within the stream conversion: the results every stage returns, and the
// format's rules for the header and the shift.
#pragma once

#include <cstdint>

#include "convert/StreamConverter.h"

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
