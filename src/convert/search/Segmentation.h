// Cutting one channel into compressed runs and batches of data values.
#pragma once

#include <cstdint>

#include "convert/format/Format.h"
#include "convert/format/Streams.h"
#include "convert/search/Emission.h"

constexpr int32_t MaxRunLength = 126;
constexpr int32_t MinRunLength = 6;
constexpr int32_t DataBatchLength = MinRunLength - 1;

double ChannelMean(const float* values, int32_t n);
// A NaN value, or NaN bounds, fail the test: a run holding a NaN would
// otherwise store its valid frames as one meaningless 0.
bool IsWithinTolerance(const float* values, int32_t n, float mean, float tolerance);

// What the search decides at one position: a compressed run of length frames
// with its single-precision mean, or a batch of length data values.
struct ChannelSegment {
  int32_t length = 0;
  bool compressed = false;
  float mean = 0.0f;
};

// The segment that starts at values[0], with remaining (> 0) values left in the channel.
ChannelSegment FindSegment(const float* values, int32_t remaining, float tolerance);

void EncodeChannel(OutputStream& out, Emitter& emitter, const float* values, int32_t count,
                   ChannelWordCount& channelWordCount, float scale, float tolerance);
