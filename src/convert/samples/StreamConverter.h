// Converting the bytes of a version-2 form into its version-3 form, in
// memory and on streams: the stages called in order, and the way of holding
// a file's samples chosen by their size. The stages are in SampleRules,
// SampleMemory, SampleHolding and TrackEncoding.
#pragma once

#include <cstdint>

#include "convert/format/Streams.h"
#include "convert/samples/Failure.h"
#include "convert/samples/SampleTable.h"
#include "convert/search/RunStatistics.h"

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
  SampleHolding holding = SampleHolding::Whole;  // once the header is read
  // What the intervals written hold; complete with Converted.
  IntervalStatistics statistics{};
};

// The way that the table's limits choose for a file of this many samples.
SampleHolding ChooseHolding(uint64_t sampleCount, const SampleTable& table);

// Reads a version-2 form of sourceSize bytes (-1 when unknown) from in and
// writes its version-3 form to out, its header and each track's block
// checked against the samples as soon as they are written (a mismatch is
// Failure::VerifyFails): a converted result has nothing left to check. A
// table that held an earlier file lends its storage; once done it holds
// the samples of the last tracks encoded. Samples that decode to more than
// table.cachedBytes are read raw and encoded a few tracks at a time; raw
// samples beyond table.budgetBytes are read a group of tracks at a time.
// The samples beyond what in's buffer holds are read at their positions in
// the source, which must be a file that can seek or bytes in memory. The
// output is the same every way, on table.workers or without any.
// Writes are checked by the caller through out.failed.
ConversionResult ConvertStream(InputStream& in, int64_t sourceSize, OutputStream& out, SampleTable& table);
// The same, for a source whose version word has been read and is 2.
ConversionResult ConvertVersion2(InputStream& in, int64_t sourceSize, OutputStream& out, SampleTable& table);
