#include "convert/Segmentation.h"

#include "convert/RunStatistics.h"

double ChannelMean(const float* values, int32_t n) {
  double sum = values[0];
  for (int32_t i = 1; i < n; ++i) sum = sum + values[i];
  return sum / n;
}

bool IsWithinTolerance(const float* values, int32_t n, float mean, float tolerance) {
  double half = tolerance * 0.5;
  float low = static_cast<float>(mean - half);
  float high = static_cast<float>(half + mean);
  for (int32_t i = 0; i < n; ++i) {
    if (!(values[i] >= low && values[i] <= high)) return false;
  }
  return true;
}

ChannelSegment FindSegment(const float* values, int32_t remaining, float tolerance) {
  ChannelSegment segment;
  if (remaining <= DataBatchLength) {
    segment.length = remaining;
    return segment;
  }
  // Longest first; the first length that passes is taken.
  for (int32_t length = remaining > MaxRunLength ? MaxRunLength : remaining; length >= MinRunLength; --length) {
    float mean = static_cast<float>(ChannelMean(values, length));
    if (IsWithinTolerance(values, length, mean, tolerance)) {
      segment.length = length;
      segment.compressed = true;
      segment.mean = mean;
      return segment;
    }
  }
  segment.length = DataBatchLength;
  return segment;
}

void EncodeChannel(OutputStream& out, const float* values, int32_t count, ChannelWordCount& channelWordCount,
                   float scale, float tolerance) {
  for (int32_t position = 0; position < count;) {
    ChannelSegment segment = FindSegment(values + position, count - position, tolerance);
    if (segment.compressed) {
      RecordExtremes(segment.mean);
      CompressedValues compressed;
      compressed.values[0] = QuantizeValue(segment.mean, scale);
      EmitCompressedInterval(out, compressed, segment.length, channelWordCount);
    } else {
      EmitDataValues(out, values + position, segment.length, channelWordCount, scale);
    }
    position += segment.length;
  }
}
