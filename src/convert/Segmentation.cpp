#include "convert/Segmentation.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "convert/RunStatistics.h"
#include "convert/Sse2.h"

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
constexpr double SpreadSlack = 0x1p-20;
constexpr double SpreadFloor = 0x1p-140;
double SpreadLimit(double tolerance, double magnitude) {
  return tolerance + (magnitude + tolerance) * SpreadSlack + SpreadFloor;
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

// The sum of the n values as ChannelMean forms it, when it can be had in any
// order: all values finite, none subnormal, and their exponents within 20 of
// each other. Then every value is a multiple of the last place of the
// smallest, and every partial sum of up to MaxRunLength of them needs at most
// 20 + 24 + 7 bits, so every addition is exact and the order does not matter.
// Worked on the bits so that it runs on whole vectors.
bool OrderFreeSum(const float* values, int32_t n, double& sum) {
  uint32_t lowest = 255, highest = 0;  // exponent fields of the nonzero values
  for (int32_t i = 0; i < n; ++i) {
    uint32_t bits = BitsFromFloat(values[i]);
    uint32_t exponent = (bits >> 23) & 0xFF;
    uint32_t nonzeroExponent = (bits & 0x7FFFFFFF) != 0 ? exponent : 255;
    lowest = nonzeroExponent < lowest ? nonzeroExponent : lowest;
    highest = exponent > highest ? exponent : highest;
  }
  // 255: an infinity or a NaN; 0 among nonzero values: a subnormal one.
  if (highest == 255 || (lowest != 255 && (lowest == 0 || highest - lowest > 20))) return false;
  // Four chains at once; starting them from values keeps the sign of an all
  // negative-zero run.
  double a = values[0], b = n > 1 ? values[1] : -0.0, c = n > 2 ? values[2] : -0.0, d = n > 3 ? values[3] : -0.0;
  int32_t i = 4;
  for (; i + 4 <= n; i += 4) {
    a += values[i];
    b += values[i + 1];
    c += values[i + 2];
    d += values[i + 3];
  }
  for (; i < n; ++i) a += values[i];
  sum = (a + b) + (c + d);
  return true;
}

// IsWithinTolerance without an early exit, so that it runs without branches.
bool AllWithinBand(const float* values, int32_t n, float mean, double half) {
  float low = static_cast<float>(mean - half);
  float high = static_cast<float>(half + mean);
  int inside = 1;
  for (int32_t i = 0; i < n; ++i) inside &= (values[i] >= low) & (values[i] <= high);  // a NaN is outside
  return inside != 0;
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

namespace {

// A negative or NaN tolerance gets no limit: the tests decide alone. Within
// the tolerance itself no spread is too wide, so only a wider one needs the
// exact limit.
double QuickLimit(float tolerance) { return tolerance >= 0.0f ? static_cast<double>(tolerance) : HUGE_VAL; }

// A moving channel: every candidate holds the first two values, and when they
// alone are too far apart (or one is NaN) no candidate can pass. Tested
// before anything else, as most positions of a moving channel end here.
inline bool NoRunCanStart(const float* values, float tolerance) {
  const double a = values[0], b = values[1];
  const double gap = a < b ? b - a : a - b;  // NaN when either is NaN
  if (gap > QuickLimit(tolerance)) {
    // Neither is NaN here.
    double magnitude = std::fabs(a) > std::fabs(b) ? std::fabs(a) : std::fabs(b);
    return gap > SpreadLimit(tolerance, magnitude);
  }
  return a != a || b != b;
}

#if ZOR_SSE2
// NoRunCanStart at the four positions 0, 5, 10 and 15, for a tolerance of 0
// or more, in the same double-precision operations on two positions at a
// time: true when it holds at every one of them. There the exact limit is
// never below the quick one, so only it is tested; the gap of two values is
// their difference without its sign, NaN when either is NaN or both are the
// same infinity (which no limit rules out).
inline bool NoRunCanStartAtFour(const float* values, double tolerance) {
  const __m128d sign = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFF));
  const __m128d tol = _mm_set1_pd(tolerance);
  int all = 3;
  for (int pair = 0; pair < 2; ++pair) {
    const float* at = values + pair * 2 * DataBatchLength;
    // The first two values at each of two positions (loads of 8 bytes that need no alignment).
    auto firstTwo = [](const float* v) {
      return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v))));
    };
    const __m128d x = firstTwo(at), y = firstTwo(at + DataBatchLength);
    const __m128d a = _mm_unpacklo_pd(x, y), b = _mm_unpackhi_pd(x, y);
    const __m128d gap = _mm_and_pd(_mm_sub_pd(a, b), sign);
    const __m128d magnitude = _mm_max_pd(_mm_and_pd(a, sign), _mm_and_pd(b, sign));
    // SpreadLimit, operation for operation.
    const __m128d limit = _mm_add_pd(
        _mm_add_pd(tol, _mm_mul_pd(_mm_add_pd(magnitude, tol), _mm_set1_pd(SpreadSlack))), _mm_set1_pd(SpreadFloor));
    const __m128d noRun = _mm_or_pd(_mm_cmpgt_pd(gap, limit), _mm_cmpunord_pd(a, b));
    all &= _mm_movemask_pd(noRun);
  }
  return all == 3;
}
#endif

// The candidates of one position are the prefixes of one sequence, so their
// sums are the running sums in frame order (the same additions as
// ChannelMean, so the same doubles) and their band tests need only the running
// minimum and maximum. Lengths whose values spread wider than any band can
// hold, or that hold a NaN, are never measured. Kept out of line: its tables
// would otherwise be set up for every position that NoRunCanStart decides.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
ChannelSegment SearchRuns(const float* values, int32_t remaining, float tolerance) {
  ChannelSegment segment;
  const int32_t longest = remaining > MaxRunLength ? MaxRunLength : remaining;
  const double half = tolerance * 0.5;
  const double quickLimit = QuickLimit(tolerance);
  // A still stretch: n copies of one finite float add up exactly in double,
  // so the mean of the longest candidate is that value itself.
  const float first = values[0];
  // Every value has the bits of the one before it: one block compare.
  if (std::isfinite(first) && std::memcmp(values, values + 1, sizeof(float) * (longest - 1)) == 0) {
    if (WithinBand(first, half, first, first)) {
      segment.length = longest;
      segment.compressed = true;
      segment.mean = first;
      return segment;
    }
  }
  // A quiet stretch (its first values inside the tolerance): the longest
  // candidate is likely to pass, and measuring it alone is cheapest.
  if (QuietStart(values, quickLimit)) {
    double sum;
    float mean = OrderFreeSum(values, longest, sum) ? static_cast<float>(sum / longest)
                                                    : static_cast<float>(ChannelMean(values, longest));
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

// The whole search at one position; EncodeChannel and FindSegment share it.
inline ChannelSegment Search(const float* values, int32_t remaining, float tolerance) {
  ChannelSegment segment;
  if (remaining <= DataBatchLength) {
    segment.length = remaining;
    return segment;
  }
  if (NoRunCanStart(values, tolerance)) return Batch(segment);
  return SearchRuns(values, remaining, tolerance);
}

}  // namespace

ChannelSegment FindSegment(const float* values, int32_t remaining, float tolerance) {
  return Search(values, remaining, tolerance);
}

void EncodeChannel(OutputStream& out, const float* values, int32_t count, ChannelWordCount& channelWordCount,
                   float scale, float tolerance) {
  // Consecutive data batches that the pending interval takes one after the
  // other go to EmitDataValues as one group: it makes the same interval of
  // them together as of each in turn. A batch that the interval can't take
  // starts the next group, as it starts the next interval.
  int32_t groupStart = 0, groupLength = 0;
  int32_t intervalFrames = Pending.wordCount > 0 ? (Pending.words[0] & 0xFF) : 0;
  auto emitGroup = [&] {
    if (groupLength > 0) EmitDataValues(out, values + groupStart, groupLength, channelWordCount, scale);
    groupLength = 0;
  };
#if ZOR_SSE2
  const bool quickBatches = tolerance >= 0.0f;
#endif
  for (int32_t position = 0; position < count;) {
#if ZOR_SSE2
    // A moving stretch inside an open interval: four batches at once, where
    // each would join the interval.
    if (quickBatches && intervalFrames > 0 && intervalFrames + 4 * DataBatchLength < MaxDataFrames + 1 &&
        count - position > 4 * DataBatchLength && NoRunCanStartAtFour(values + position, tolerance)) {
      if (groupLength == 0) groupStart = position;
      groupLength += 4 * DataBatchLength;
      intervalFrames += 4 * DataBatchLength;
      position += 4 * DataBatchLength;
      continue;
    }
#endif
    ChannelSegment segment = Search(values + position, count - position, tolerance);
    if (segment.compressed) {
      emitGroup();
      intervalFrames = 0;
      RecordExtremes(segment.mean);
      CompressedValues compressed;
      compressed.values[0] = QuantizeValue(segment.mean, scale);
      EmitCompressedInterval(out, compressed, segment.length, channelWordCount);
    } else {
      if (!(intervalFrames > 0 && intervalFrames + segment.length < MaxDataFrames + 1)) {
        emitGroup();
        intervalFrames = 0;
      }
      if (groupLength == 0) groupStart = position;
      groupLength += segment.length;
      intervalFrames += segment.length;
    }
    position += segment.length;
  }
  emitGroup();
}
