// Cutting one channel into compressed runs and batches of data values.
#pragma once

#include <cstdint>

#include "convert/Emission.h"
#include "convert/Format.h"

constexpr int32_t MaxRunLength = 126;
constexpr int32_t MinRunLength = 6;
constexpr int32_t DataBatchLength = MinRunLength - 1;

double ChannelMean(const float* values, int32_t n);
// A NaN value, or NaN bounds, fail the test: a run holding a NaN would
// otherwise store its valid frames as one meaningless 0.
bool IsWithinTolerance(const float* values, int32_t n, float mean, float tolerance);

void EncodeChannel(OutputStream& out, const float* values, int32_t count, ChannelWordCount& channelWordCount,
                   float scale, float tolerance);
