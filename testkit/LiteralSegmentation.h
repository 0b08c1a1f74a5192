// The channel segmentation written out plainly, every candidate measured from
// scratch with the program's plain ChannelMean and IsWithinTolerance. It is
// the reference that the fast search in the program is checked (tests, fuzz)
// and timed (bench) against; it is not part of the program.
#pragma once

#include <cstdint>
#include <vector>

#include "convert/format/Format.h"
#include "convert/format/Streams.h"
#include "convert/search/Emission.h"
#include "convert/search/Segmentation.h"

ChannelSegment LiteralFindSegment(const float* values, int32_t remaining, float tolerance);
void LiteralEncodeChannel(OutputStream& out, Emitter& emitter, const float* values, int32_t count,
                          ChannelWordCount& channelWordCount, float scale, float tolerance);

// The decisions of a whole channel, position by position.
std::vector<ChannelSegment> SegmentChannel(const float* values, int32_t count, float tolerance, bool literal);
