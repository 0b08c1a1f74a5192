// Within the stream conversion: the three ways of holding a file's samples
// (see SampleHolding in StreamConverter.h).
#pragma once

#include <cstdint>

#include "convert/samples/StreamConverter.h"
#include "convert/search/Emission.h"

// Decoded whole: every sample of the file into the table, largest raised to
// the largest translation magnitude. The samples start at headerBytes.
ConversionResult ReadSamples(InputStream& in, uint64_t headerBytes, SampleTable& table, float& largest);
// The header as written, checked before the tracks' blocks follow it, each
// checked as it is written.
ConversionResult VerifyWrittenHeader(InputStream& in, uint64_t headerBytes, const OutputStream& out,
                                     const SampleTable& table);
// Held raw: raw samples within the budget, encoded and checked a few tracks at a time.
ConversionResult ConvertHeldSamples(InputStream& in, int64_t sourceSize, uint64_t headerBytes, OutputStream& out,
                                    Emitter& emitter, SampleTable& table);
// By track groups: raw samples beyond the budget, read and encoded a group of tracks at a time.
ConversionResult ConvertByTrackGroups(InputStream& in, int64_t sourceSize, uint64_t headerBytes, OutputStream& out,
                                      Emitter& emitter, SampleTable& table);
