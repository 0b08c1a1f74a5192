// Writing the intervals of one channel block in the order the segmentation
// decides them.
#pragma once

#include <cstdint>

#include "convert/format/Format.h"
#include "convert/format/Streams.h"
#include "convert/search/RunStatistics.h"

constexpr int MaxDataFrames = 125;

// The data interval still being collected; absent (wordCount 0) between channels.
struct PendingDataInterval {
  uint16_t words[MaxDataFrames + 1] = {};  // header, then one value per frame
  int32_t wordCount = 0;
};

// What one job's emission of intervals holds: its pending data interval and
// the counts of what it wrote. Each job (a file, or a group of its tracks)
// has its own, so that jobs may run side by side.
struct Emitter {
  PendingDataInterval pending;
  IntervalStatistics statistics;
};

// Frames of the pending data interval; 0 when none is pending.
inline int32_t PendingFrames(const PendingDataInterval& pending) {
  return pending.wordCount > 0 ? (pending.words[0] & 0xFF) : 0;
}
// Whether n more frames of data join an interval that holds pendingFrames
// (0: none is pending) rather than start the next one. The one statement of
// the rule: the segmentation plans its batches by it too.
inline bool JoinsPendingInterval(int32_t pendingFrames, int32_t n) {
  return pendingFrames > 0 && pendingFrames + n < MaxDataFrames + 1;
}

// Argument of EmitCompressedInterval: a count followed by that many values.
struct CompressedValues {
  uint16_t count = 1;
  int16_t values[1] = {0};
};

// The word count of the channel block being written. It is wider than the
// 16-bit field so that a channel or track that cannot be described is caught
// instead of wrapping.
using ChannelWordCount = uint32_t;

int16_t QuantizeValue(float value, float scale);
void EmitDataValues(OutputStream& out, Emitter& emitter, const float* values, int32_t n,
                    ChannelWordCount& channelWordCount, float scale);
void EmitCompressedInterval(OutputStream& out, Emitter& emitter, const CompressedValues& compressed, int32_t n,
                            ChannelWordCount& channelWordCount);
void FlushPendingInterval(OutputStream& out, Emitter& emitter);
