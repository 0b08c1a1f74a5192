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

void EncodeChannel(OutputStream& out, const float* values, int32_t count, ChannelWordCount& channelWordCount,
                   float scale, float tolerance) {
  int32_t position = 0;
  int32_t remaining = count;
  while (remaining > 0) {
    const float* start = values + position;
    int32_t length;
    if (remaining <= DataBatchLength) {
      length = remaining;
      EmitDataValues(out, start, length, channelWordCount, scale);
    } else {
      length = remaining > MaxRunLength ? MaxRunLength : remaining;
      float mean = 0.0f;
      bool found = false;
      for (; length >= MinRunLength; --length) {
        mean = static_cast<float>(ChannelMean(start, length));
        if (IsWithinTolerance(start, length, mean, tolerance)) {
          found = true;
          break;
        }
      }
      if (found) {
        RecordExtremes(mean);
        CompressedValues compressed;
        compressed.values[0] = QuantizeValue(mean, scale);
        EmitCompressedInterval(out, compressed, length, channelWordCount);
      } else {
        length = DataBatchLength;
        EmitDataValues(out, start, length, channelWordCount, scale);
      }
    }
    position += length;
    remaining -= length;
  }
}
