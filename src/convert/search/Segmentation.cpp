// Cutting one channel into compressed runs and batches of data values.
//
// The plain search. At a position with r values left, the candidates are the
// runs that start there, of length L = min(r, 126) down to 6; a candidate's
// mean m is ChannelMean (in double, frame by frame) rounded to single, its
// band [low, high] with low = float(m - h), high = float(h + m), h =
// tolerance * 0.5, and it passes when every value lies in its band (a NaN
// never does). The first candidate that passes is a compressed run; when
// none does, 5 values go out as data, and with 5 or fewer left, all of them.
//
// The fast search (FindSegment) makes the same decision at every position,
// with the same single-precision mean, for any values and tolerance,
// infinities and NaNs included. It rules out at once a position whose first
// two values spread too wide (NoRunCanStart), takes a still stretch without
// adding it up, measures the longest candidate alone where the first values
// are quiet, and otherwise measures all candidates in one pass: running sums
// (the same additions as ChannelMean, in the same order, so the same doubles),
// running minimum and maximum (all of a prefix lie in a band exactly when its
// extremes do), stopped at the first NaN or at the first prefix that is ruled
// out; then it tests the lengths read, longest first. Why that is exact:
//
// The rule-out bound. Let a candidate pass, with mean m and a tolerance t
// that is finite and 0 or more, and take any of its values: their spread S =
// max - min and largest magnitude M. They lie in the band, so S <= high -
// low. Rounding x to single moves it by at most u|x| + e (u = 2^-24, e =
// 2^-150, half the least subnormal), and since the values lie in the band,
// |m| <= (M + t/2)(1 + 4u) + 2e; together high - low <= t + 2u(M + t)(1 + 4u)
// + 3e. SpreadLimit(t, M) = t + 16u(M + t) + 2^-140 exceeds that by far more
// than the double roundings of S and of the limit themselves (2^-51 relative
// at most). So a spread above the limit, as computed, means that no
// candidate holding those values passes. A band bound that overflows to
// infinity changes nothing: FLT_MAX stands in for it. An infinite M makes the
// limit infinite, and a negative or NaN tolerance gets none (QuickLimit).
//
// Stopping early. The bound speaks of the values read, not of the candidate's
// mean, so it holds for every candidate that contains them: all longer
// candidates contain the prefix read so far. Once a prefix of k values is
// ruled out, or its k-th value is NaN, no length from k on can pass, and the
// lengths below k are tested in the plain search's order.
//
// The order-free sum. When all values are finite, none is subnormal and the
// exponents of the nonzero ones lie within 20 of each other, each is an
// integer multiple of the last place of the smallest, below 2^(20 + 24) of
// those places in magnitude; any sum of up to 126 < 2^7 of them is below
// 2^51 < 2^53 places, so every addition is exact in double, in any order and
// grouping, and equals the frame-by-frame sum, the sign of a zero sum
// included (it is -0 only when every value is -0, in either order).
//
// A run of identical values. n <= 126 copies of a finite float v: every
// partial sum k v has at most 24 + 7 significant bits, so it is exact in
// double, and (n v) / n is v exactly. The mean is v itself, no sum needed.
//
// Four batches at once (EncodeChannel). Where a data interval is open and
// takes 20 more frames (JoinsPendingInterval), and NoRunCanStart holds at the
// positions p, p + 5, p + 10 and p + 15, the four searches there would each
// give a batch of 5 that joins the interval, provided each of the four
// positions has at least 6 values left: with 5 or fewer the search gives the
// channel's last values as one batch instead. Hence count - p > 20. The SSE2
// form of that test agrees with the plain one for a tolerance of 0 or more
// only, which the shortcut requires.
#include "convert/search/Segmentation.h"

#include <cmath>
#include <cstring>

#include "convert/search/SearchKernels.h"

namespace {

// The band of a candidate with the given single-precision mean; every test
// of the search forms its bounds here.
struct Band {
  float low;
  float high;
};
inline Band BandAround(float mean, double half) {
  return {static_cast<float>(mean - half), static_cast<float>(half + mean)};
}

}  // namespace

double ChannelMean(const float* values, int32_t n) {
  double sum = values[0];
  for (int32_t i = 1; i < n; ++i) sum = sum + values[i];
  return sum / n;
}

bool IsWithinTolerance(const float* values, int32_t n, float mean, float tolerance) {
  const Band band = BandAround(mean, tolerance * 0.5);
  for (int32_t i = 0; i < n; ++i) {
    if (!(values[i] >= band.low && values[i] <= band.high)) return false;
  }
  return true;
}

namespace {

ChannelSegment Batch(int32_t length) {
  ChannelSegment segment;
  segment.length = length;
  return segment;
}

ChannelSegment Run(int32_t length, float mean) {
  ChannelSegment segment;
  segment.length = length;
  segment.compressed = true;
  segment.mean = mean;
  return segment;
}

// Values from low to high, none NaN, lie in the band of mean.
bool BandHolds(float mean, double half, float low, float high) {
  const Band band = BandAround(mean, half);
  return band.low <= low && high <= band.high;
}

// IsWithinTolerance without an early exit, so that it runs without branches.
bool AllWithinBand(const float* values, int32_t n, float mean, double half) {
  const Band band = BandAround(mean, half);
  int inside = 1;
  for (int32_t i = 0; i < n; ++i) inside &= (values[i] >= band.low) & (values[i] <= band.high);  // a NaN is outside
  return inside != 0;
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

// The sum of the n values as ChannelMean forms it, where any order gives it
// (see "The order-free sum" above); false where that can't be shown. Worked
// on the bits so that it runs on whole vectors.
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

// A still stretch: the longest candidate's values all have the bits of the
// first, so its mean is that value (see "A run of identical values").
bool StillRun(const float* values, int32_t longest, double half, ChannelSegment& segment) {
  const float first = values[0];
  if (!std::isfinite(first) || std::memcmp(values, values + 1, sizeof(float) * (longest - 1)) != 0) return false;
  if (!BandHolds(first, half, first, first)) return false;
  segment = Run(longest, first);
  return true;
}

// A quiet stretch (its first values inside the tolerance): the longest
// candidate is likely to pass, and measuring it alone is cheapest.
bool QuietRun(const float* values, int32_t longest, float tolerance, double half, ChannelSegment& segment) {
  if (!QuietStart(values, QuickLimit(tolerance))) return false;
  double sum;
  const float mean = OrderFreeSum(values, longest, sum) ? static_cast<float>(sum / longest)
                                                        : static_cast<float>(ChannelMean(values, longest));
  if (!AllWithinBand(values, longest, mean, half)) return false;
  segment = Run(longest, mean);
  return true;
}

// Every candidate measured in one pass, stopped where no longer one can pass
// (see "Stopping early"), then tested longest first. Kept out of line: its
// tables would otherwise be set up for every position that NoRunCanStart
// decides.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
ChannelSegment ScanRuns(const float* values, int32_t longest, float tolerance, double half) {
  double sums[MaxRunLength + 1];
  float lows[MaxRunLength + 1];
  float highs[MaxRunLength + 1];
  const double quickLimit = QuickLimit(tolerance);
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
    if (BandHolds(mean, half, lows[length], highs[length])) return Run(length, mean);
  }
  return Batch(DataBatchLength);
}

// The whole search at one position; EncodeChannel and FindSegment share it.
inline ChannelSegment Search(const float* values, int32_t remaining, float tolerance) {
  if (remaining <= DataBatchLength) return Batch(remaining);
  if (NoRunCanStart(values, tolerance)) return Batch(DataBatchLength);
  const int32_t longest = remaining > MaxRunLength ? MaxRunLength : remaining;
  const double half = tolerance * 0.5;
  ChannelSegment segment;
  if (StillRun(values, longest, half, segment) || QuietRun(values, longest, tolerance, half, segment)) return segment;
  return ScanRuns(values, longest, tolerance, half);
}

}  // namespace

ChannelSegment FindSegment(const float* values, int32_t remaining, float tolerance) {
  return Search(values, remaining, tolerance);
}

void EncodeChannel(OutputStream& out, Emitter& emitter, const float* values, int32_t count,
                   ChannelWordCount& channelWordCount, float scale, float tolerance) {
  // Consecutive data batches that the pending interval takes one after the
  // other go to EmitDataValues as one group: it makes the same interval of
  // them together as of each in turn. A batch that the interval can't take
  // starts the next group, as it starts the next interval.
  int32_t groupStart = 0, groupLength = 0;
  int32_t intervalFrames = PendingFrames(emitter.pending);
  auto emitGroup = [&] {
    if (groupLength > 0) EmitDataValues(out, emitter, values + groupStart, groupLength, channelWordCount, scale);
    groupLength = 0;
  };
  auto addToGroup = [&](int32_t position, int32_t length) {
    if (groupLength == 0) groupStart = position;
    groupLength += length;
    intervalFrames += length;
  };
  constexpr int32_t FourBatches = 4 * DataBatchLength;
  const bool quickBatches = tolerance >= 0.0f;
  for (int32_t position = 0; position < count;) {
    // A moving stretch inside an open interval: four batches at once (see
    // "Four batches at once" above).
    if (quickBatches && JoinsPendingInterval(intervalFrames, FourBatches) && count - position > FourBatches &&
        NoRunCanStartAtFour(values + position, tolerance)) {
      addToGroup(position, FourBatches);
      position += FourBatches;
      continue;
    }
    ChannelSegment segment = Search(values + position, count - position, tolerance);
    if (segment.compressed) {
      emitGroup();
      intervalFrames = 0;
      RecordExtremes(emitter.statistics, segment.mean);
      CompressedValues compressed;
      compressed.values[0] = QuantizeValue(segment.mean, scale);
      EmitCompressedInterval(out, emitter, compressed, segment.length, channelWordCount);
    } else {
      if (!JoinsPendingInterval(intervalFrames, segment.length)) {
        emitGroup();
        intervalFrames = 0;
      }
      addToGroup(position, segment.length);
    }
    position += segment.length;
  }
  emitGroup();
}
