// The channel segmentation written out plainly, every candidate measured from
// scratch. It is the reference that the fast search in the program is checked
// and timed against; it is not part of the program.
#pragma once

#include <cstdint>
#include <vector>

#include "convert/Emission.h"
#include "convert/Format.h"
#include "convert/Segmentation.h"

double LiteralChannelMean(const float* values, int32_t n);
// A NaN value or NaN bounds fail, as in the program.
bool LiteralIsWithinTolerance(const float* values, int32_t n, float mean, float tolerance);
ChannelSegment LiteralFindSegment(const float* values, int32_t remaining, float tolerance);
void LiteralEncodeChannel(OutputStream& out, const float* values, int32_t count,
                          ChannelWordCount& channelWordCount, float scale, float tolerance);

// The decisions of a whole channel, position by position.
std::vector<ChannelSegment> SegmentChannel(const float* values, int32_t count, float tolerance, bool literal);
