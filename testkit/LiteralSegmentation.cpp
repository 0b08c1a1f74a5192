/*
 * Cuts a channel into segments greedily: from each position it takes the longest run that passes
 * the tolerance test around its own mean, or else a batch of plain values. LiteralEncodeChannel
 * emits each decision at once, while SegmentChannel only collects them, from this search or the
 * fast one. Both move on by the length returned.
 */
#include "testkit/LiteralSegmentation.h"


ChannelSegment LiteralFindSegment(const float* values, int32_t remaining, float tolerance) {
  ChannelSegment segment;
  int32_t length;
  if (remaining > MaxRunLength) {
    length = MaxRunLength;
  } else if (remaining <= DataBatchLength) {
    segment.length = remaining;
    return segment;
  } else {
    length = remaining;
  }
  for (;;) {
    // The mean is narrowed to float before the test, so the value tested is exactly the one the
    // segment carries.
    float mean = static_cast<float>(ChannelMean(values, length));
    if (IsWithinTolerance(values, length, mean, tolerance)) {
      segment.length = length;
      segment.compressed = true;
      segment.mean = mean;
      return segment;
    }
    length -= 1;
    // No run of at least MinRunLength passed. A search that began at remaining had more than
    // DataBatchLength values, so a full batch fits.
    if (length < MinRunLength) {
      segment.length = DataBatchLength;
      return segment;
    }
  }
}

void LiteralEncodeChannel(OutputStream& out, Emitter& emitter, const float* values, int32_t count,
                          ChannelWordCount& channelWordCount, float scale, float tolerance) {
  if (count <= 0) return;
  int32_t position = 0;
  int32_t remaining = count;
  while (remaining > 0) {
    ChannelSegment segment = LiteralFindSegment(values + position, remaining, tolerance);
    if (segment.compressed) {
      // The extremes take the mean before it is scaled and quantized.
      RecordExtremes(emitter.statistics, segment.mean);
      CompressedValues compressed;
      compressed.count = 1;
      compressed.values[0] = QuantizeValue(segment.mean, scale);
      EmitCompressedInterval(out, emitter, compressed, segment.length, channelWordCount);
    } else {
      EmitDataValues(out, emitter, values + position, segment.length, channelWordCount, scale);
    }
    position += segment.length;
    remaining -= segment.length;
  }
}

std::vector<ChannelSegment> SegmentChannel(const float* values, int32_t count, float tolerance, bool literal) {
  std::vector<ChannelSegment> segments;
  for (int32_t position = 0; position < count;) {
    ChannelSegment segment = literal ? LiteralFindSegment(values + position, count - position, tolerance)
                                     : FindSegment(values + position, count - position, tolerance);
    segments.push_back(segment);
    position += segment.length;
  }
  return segments;
}
