#include "convert/Segmentation.h"

#include <cmath>
#include <cstring>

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

namespace {

// Widest spread of values that any run's band can hold, with room for the
// rounding of the band's bounds to single precision (at most 2^-23 relative
// each, plus a subnormal step) and of this bound itself. A run whose values
// spread wider fails the tolerance test whatever its mean; spread and bound
// grow together as a run gets longer, so every longer run fails too.
double SpreadLimit(double tolerance, double magnitude) {
  return tolerance + (magnitude + tolerance) * 0x1p-20 + 0x1p-140;
}

bool SameBits(float a, float b) {
  uint32_t x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x == y;
}

// The first MinRunLength values hold no NaN and spread no wider than limit.
bool QuietStart(const float* values, double limit) {
  float low = values[0], high = values[0];
  bool nan = false;
  for (int32_t i = 0; i < MinRunLength; ++i) {
    float v = values[i];
    nan |= v != v;
    low = v < low ? v : low;
    high = v > high ? v : high;
  }
  return !nan && static_cast<double>(high) - static_cast<double>(low) <= limit;
}

// IsWithinTolerance without an early exit, so that it runs without branches.
bool AllWithinBand(const float* values, int32_t n, float mean, double half) {
  float low = static_cast<float>(mean - half);
  float high = static_cast<float>(half + mean);
  bool outside = false;
  for (int32_t i = 0; i < n; ++i) outside |= !(values[i] >= low && values[i] <= high);
  return !outside;
}

ChannelSegment& Batch(ChannelSegment& segment) {
  segment.length = DataBatchLength;
  return segment;
}

bool WithinBand(float mean, double half, float low, float high) {
  // The bounds exactly as IsWithinTolerance forms them.
  float bandLow = static_cast<float>(mean - half);
  float bandHigh = static_cast<float>(half + mean);
  return bandLow <= low && high <= bandHigh;
}

}  // namespace

// The candidates of one position are the prefixes of one sequence, so their
// sums are the running sums in frame order (the same additions as
// ChannelMean, so the same doubles) and their band tests need only the running
// minimum and maximum. Lengths whose values spread wider than any band can
// hold, or that hold a NaN, are never measured.
ChannelSegment FindSegment(const float* values, int32_t remaining, float tolerance) {
  ChannelSegment segment;
  if (remaining <= DataBatchLength) {
    segment.length = remaining;
    return segment;
  }
  const int32_t longest = remaining > MaxRunLength ? MaxRunLength : remaining;
  const double half = tolerance * 0.5;
  // A negative or NaN tolerance gets no limit: the tests below decide alone.
  // Within the tolerance itself no spread is too wide, so only a wider one
  // needs the exact limit.
  const double quickLimit = tolerance >= 0.0f ? static_cast<double>(tolerance) : HUGE_VAL;
  // A moving channel: every candidate holds the first two values, and when
  // they alone are too far apart (or one is NaN) no candidate can pass.
  {
    const double a = values[0], b = values[1];
    const double gap = a < b ? b - a : a - b;
    if (a != a || b != b) return Batch(segment);
    if (gap > quickLimit) {
      double magnitude = std::fabs(a) > std::fabs(b) ? std::fabs(a) : std::fabs(b);
      if (gap > SpreadLimit(tolerance, magnitude)) return Batch(segment);
    }
  }
  // A still stretch: n copies of one finite float add up exactly in double,
  // so the mean of the longest candidate is that value itself.
  const float first = values[0];
  if (std::isfinite(first)) {
    int32_t same = 1;
    while (same < longest && SameBits(values[same], first)) ++same;
    if (same == longest && WithinBand(first, half, first, first)) {
      segment.length = longest;
      segment.compressed = true;
      segment.mean = first;
      return segment;
    }
  }
  // A quiet stretch (its first values inside the tolerance): the longest
  // candidate is likely to pass, and measuring it alone is cheapest.
  if (QuietStart(values, quickLimit)) {
    float mean = static_cast<float>(ChannelMean(values, longest));
    if (AllWithinBand(values, longest, mean, half)) {
      segment.length = longest;
      segment.compressed = true;
      segment.mean = mean;
      return segment;
    }
  }
  double sums[MaxRunLength + 1];
  float lows[MaxRunLength + 1];
  float highs[MaxRunLength + 1];
  double sum = values[0];
  float low = values[0];
  float high = values[0];
  int32_t viable = 0;  // lengths 1..viable may pass
  if (!std::isnan(values[0])) {
    for (int32_t n = 1;; ++n) {
      sums[n] = sum;
      lows[n] = low;
      highs[n] = high;
      viable = n;
      if (n == longest) break;
      float next = values[n];
      if (std::isnan(next)) break;
      sum = sum + next;
      low = next < low ? next : low;  // no NaN here: minss and maxss, no branch
      high = next > high ? next : high;
      double spread = static_cast<double>(high) - static_cast<double>(low);
      if (spread > quickLimit) {
        double magnitude = std::fabs(static_cast<double>(low));
        if (std::fabs(static_cast<double>(high)) > magnitude) magnitude = std::fabs(static_cast<double>(high));
        if (spread > SpreadLimit(tolerance, magnitude)) break;
      }
    }
  }
  for (int32_t length = viable; length >= MinRunLength; --length) {
    float mean = static_cast<float>(sums[length] / length);
    if (WithinBand(mean, half, lows[length], highs[length])) {
      segment.length = length;
      segment.compressed = true;
      segment.mean = mean;
      return segment;
    }
  }
  return Batch(segment);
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
