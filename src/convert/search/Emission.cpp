#include "convert/search/Emission.h"

#include <cmath>

int16_t QuantizeValue(float value, float scale) {
  // The product of two floats is exact in double precision.
  double product = static_cast<double>(scale) * static_cast<double>(value);
  if (std::isnan(product) || std::fabs(product) >= 9223372036854775808.0) return 0;
  int64_t truncated = static_cast<int64_t>(product);
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(truncated) & 0xFFFFu));
}

void FlushPendingInterval(OutputStream& out, Emitter& emitter) {
  PendingDataInterval& pending = emitter.pending;
  if (pending.wordCount == 0) return;
  const int32_t frames = PendingFrames(pending);
  IntervalStatistics& statistics = emitter.statistics;
  statistics.dataIntervals += 1;
  statistics.dataFrames += frames;
  if (frames > statistics.maxDataFrames) statistics.maxDataFrames = frames;
  uint8_t bytes[2 * (MaxDataFrames + 1)];
  for (int32_t i = 0; i < pending.wordCount; ++i) StoreU16(bytes + 2 * i, pending.words[i]);
  WriteBytes(out, bytes, 2 * static_cast<size_t>(pending.wordCount));
  pending.wordCount = 0;
}

void EmitDataValues(OutputStream& out, Emitter& emitter, const float* values, int32_t n,
                    ChannelWordCount& channelWordCount, float scale) {
  PendingDataInterval& pending = emitter.pending;
  const int32_t pendingFrames = PendingFrames(pending);
  if (JoinsPendingInterval(pendingFrames, n)) {
    // The chunk joins the pending interval.
    channelWordCount += static_cast<ChannelWordCount>(n);
    uint8_t low = static_cast<uint8_t>(pendingFrames + n);
    uint8_t high = static_cast<uint8_t>((pending.words[0] >> 8) + n);
    pending.words[0] = static_cast<uint16_t>(low | (high << 8));
  } else {
    // A chunk is never split between two intervals: it starts a new one.
    FlushPendingInterval(out, emitter);
    channelWordCount += static_cast<ChannelWordCount>(n + 1);
    pending.words[0] = PackIntervalHeader({static_cast<uint8_t>(n), false, static_cast<uint8_t>(n + 1)});
    pending.wordCount = 1;
  }
  // Whether any value changes an extreme is the same in any order; only
  // then do they go through RecordExtremes one by one, in order, as its
  // strict comparisons need.
  IntervalStatistics& statistics = emitter.statistics;
  const float maxValue = statistics.maxValue, minValue = statistics.minValue;
  int beyond = 0;
  for (int32_t i = 0; i < n; ++i) beyond |= (values[i] > maxValue) | (values[i] < minValue);
  if (beyond) {
    for (int32_t i = 0; i < n; ++i) RecordExtremes(statistics, values[i]);
  }
  // The values go straight to their place in the interval. With both
  // factors this small every product lies below 2^31 in magnitude, and there
  // the low 16 bits of a 32-bit truncation are those of QuantizeValue's; a
  // NaN or a larger value sends the whole chunk through QuantizeValue itself.
  uint16_t* words = pending.words + pending.wordCount;
  int large = std::fabs(scale) <= 32768.0f ? 0 : 1;
  for (int32_t i = 0; i < n; ++i) large |= std::fabs(values[i]) < 65536.0f ? 0 : 1;
  if (!large) {
    for (int32_t i = 0; i < n; ++i)
      words[i] = static_cast<uint16_t>(static_cast<int32_t>(static_cast<double>(scale) * static_cast<double>(values[i])));
  } else {
    for (int32_t i = 0; i < n; ++i) words[i] = static_cast<uint16_t>(QuantizeValue(values[i], scale));
  }
  pending.wordCount += n;
}

void EmitCompressedInterval(OutputStream& out, Emitter& emitter, const CompressedValues& compressed, int32_t n,
                            ChannelWordCount& channelWordCount) {
  FlushPendingInterval(out, emitter);
  channelWordCount += static_cast<ChannelWordCount>(compressed.count + 1);
  uint8_t header[2] = {static_cast<uint8_t>((n & 0xFF) | CompressedFlag), static_cast<uint8_t>(compressed.count + 1)};
  WriteBytes(out, header, 2);
  for (uint16_t i = 0; i < compressed.count; ++i) WriteU16(out, static_cast<uint16_t>(compressed.values[i]));
  IntervalStatistics& statistics = emitter.statistics;
  statistics.compressedIntervals += 1;
  statistics.compressedFrames += n;
  if (n > statistics.maxCompressedFrames) statistics.maxCompressedFrames = n;
}
