// The program's channel search must make the same decision at every position
// as the plain step-by-step search, and so write the same bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "convert/search/Emission.h"
#include "convert/search/RunStatistics.h"
#include "convert/search/Segmentation.h"
#include "support/Fixtures.h"
#include "testkit/LiteralSegmentation.h"

namespace {

// The tests here generate channels of float values and require the fast segmentation and the
// literal one to agree on them. FillChannel turns a kind, a seed and a tolerance into values. The
// parameterized test passes these through SegmentChannel and Encode once per search and compares
// segments, bytes, word counts and statistics. Agreement alone would not show that both are right,
// so a last test holds the literal search to decisions worked out by hand. The generators share
// one Draw by reference, so adding, removing or moving a draw changes the values that follow it.
constexpr float Infinity = std::numeric_limits<float>::infinity();
constexpr float NotANumber = std::numeric_limits<float>::quiet_NaN();

// Every tolerance the converter uses, then the two extremes and two it never
// passes but the search must still treat alike.
const float Tolerances[] = {1.0f / 32768.0f, 3.225806722184643e-05f, 6.666666740784422e-05f,
                            1.4285715587902814e-04f, 3.333333588670939e-04f, 0.0010000000474974513f,
                            0.0f, Infinity, -0.001f, NotANumber};

// Lengths around the batch and the run limits, and long channels.
const int32_t Lengths[] = {1, 4, 5, 6, 7, 11, 12, 13, 125, 126, 127, 128, 131, 132, 251, 252, 253, 700, 2500};

// Draws that do not depend on the standard library's distributions.
struct Draw {
  std::mt19937 engine;
  explicit Draw(uint32_t seed) : engine(seed) {}
  double Unit() { return engine() / 4294967296.0; }  // [0, 1)
  // The range is [-1, 1): the lower end can be drawn, the upper one cannot.
  double Signed() { return 2.0 * Unit() - 1.0; }
  // Gives 0 to n - 1. n must be positive, since zero would be a division by zero; callers that
  // pass a size therefore need a non-empty vector.
  int32_t Below(int32_t n) { return static_cast<int32_t>(engine() % static_cast<uint32_t>(n)); }
};

// The magnitudes channels live at: rotations, translations up to the largest
// the converter carries, tiny and subnormal values.
double Magnitude(Draw& draw) {
  static const double Magnitudes[] = {1.0, 0.5, 40.0, 1000.0, 8191.0, 16383.0, 1e-3, 1e-20, 1e-40};
  // The 9 is the number of entries in the table and has to change with it.
  return Magnitudes[draw.Below(9)];
}

// Mixed has to stay last: FillChannel casts a draw from 0 to 8 to a Kind, which reaches the nine
// others and keeps Mixed from nesting in itself. The numeric values also set the seeds of the
// parameterized test, so reordering changes its channels.
enum class Kind { Still, Smooth, Noisy, Stepped, OnBounds, NearBounds, WithNaN, WithInfinity, Wide, Mixed };

// The names become part of the GoogleTest test names, so they have to be unique and made of
// letters and digits. A new kind needs a case here, because "?" is not accepted in a test name.
const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::Still: return "Still";
    case Kind::Smooth: return "Smooth";
    case Kind::Noisy: return "Noisy";
    case Kind::Stepped: return "Stepped";
    case Kind::OnBounds: return "OnBounds";
    case Kind::NearBounds: return "NearBounds";
    case Kind::WithNaN: return "WithNaN";
    case Kind::WithInfinity: return "WithInfinity";
    case Kind::Wide: return "Wide";
    case Kind::Mixed: return "Mixed";
  }
  return "?";
}

// The band that the search tests a run with the given mean against.
void Band(float mean, float tolerance, float& low, float& high) {
  // The half width is a double, so both bounds are computed in double and rounded to float once.
  // With mean 0.5 and tolerance 1, the band is 0 to 1.
  double half = tolerance * 0.5;
  low = static_cast<float>(mean - half);
  high = static_cast<float>(half + mean);
}

// A finite band width to shape the values with, even for the odd tolerances.
double Width(float tolerance) { return std::isfinite(tolerance) && tolerance > 0 ? tolerance : 3.0517578125e-05; }

void FillSmooth(Draw& draw, std::vector<float>& values, float tolerance) {
  double center = Magnitude(draw) * draw.Signed();
  // The wave swings 0.5 to 200.5 widths to either side, so channels range from nearly flat ones to
  // ones that leave the band within a few frames.
  double amplitude = Width(tolerance) * (0.5 + 200.0 * draw.Unit());
  // In radians per frame: a full wave takes from about 3142 frames down to about 31.
  double speed = 0.002 + 0.2 * draw.Unit();
  double phase = 6.283185307179586 * draw.Unit();
  for (size_t f = 0; f < values.size(); ++f)
    values[f] = static_cast<float>(center + amplitude * std::sin(phase + speed * static_cast<double>(f)));
}

void FillNoisy(Draw& draw, std::vector<float>& values, float tolerance) {
  // Factors of the band width. The values span at most the chosen factor, so those near 1 put runs
  // close to the limit between fitting and failing, while 10 makes long runs unlikely.
  static const double Spreads[] = {0.25, 0.5, 0.9, 1.0, 1.1, 2.0, 10.0};
  double center = Magnitude(draw) * draw.Signed();
  double spread = Width(tolerance) * Spreads[draw.Below(7)];
  for (float& v : values) v = static_cast<float>(center + spread * draw.Signed() * 0.5);
}

void FillStepped(Draw& draw, std::vector<float>& values, float tolerance) {
  double level = Magnitude(draw) * draw.Signed();
  size_t f = 0;
  while (f < values.size()) {
    // Half of the steps last 1 to 12 frames, around the batch of 5 and the shortest run of 6; the
    // others last up to 200, beyond the longest run of 126.
    size_t run = 1 + static_cast<size_t>(draw.Below(draw.Below(2) ? 12 : 200));
    for (size_t i = 0; i < run && f < values.size(); ++i, ++f) values[f] = static_cast<float>(level);
    // The level is kept as a double, so that steps smaller than the float spacing add up. Near
    // 16383 that spacing is about 0.001, and a single small step may not show in the stored value.
    level += Width(tolerance) * 3.0 * draw.Signed();
  }
}

// Runs whose values sit exactly on the band of their own mean, found by moving
// one value onto the bound until the mean stops changing.
void FillOnBounds(Draw& draw, std::vector<float>& values, float tolerance, bool outward) {
  size_t f = 0;
  while (f < values.size()) {
    // Gives 6 to 126 values, the shortest and the longest run, or whatever is left at the end of
    // the channel.
    size_t run = std::min(values.size() - f, static_cast<size_t>(6 + draw.Below(121)));
    float center = static_cast<float>(Magnitude(draw) * draw.Signed());
    for (size_t i = 0; i < run; ++i) values[f + i] = center;
    size_t at = f + static_cast<size_t>(draw.Below(static_cast<int32_t>(run)));
    bool upper = draw.Below(2) == 1;
    // Moving the value also moves the mean, and with it the bound, but by a smaller amount every
    // round. With six zeros, tolerance 1 and the upper bound, the value goes 0.5, 0.583, 0.597 and
    // closes in on 0.6, where the mean is 0.1 and the bound 0.6.
    for (int iteration = 0; iteration < 8; ++iteration) {
      float mean = static_cast<float>(ChannelMean(values.data() + f, static_cast<int32_t>(run)));
      float low, high;
      Band(mean, tolerance, low, high);
      // An infinite or NaN tolerance has no finite bound to sit on, so the value stays at the
      // center.
      if (!std::isfinite(low) || !std::isfinite(high)) break;
      values[at] = upper ? high : low;
    }
    // One float step beyond the bound, the smallest miss there is.
    if (outward) values[at] = std::nextafter(values[at], upper ? Infinity : -Infinity);
    // A second value on the other bound makes the spread the band's full width.
    if (run > 1 && draw.Below(2)) {
      float mean = static_cast<float>(ChannelMean(values.data() + f, static_cast<int32_t>(run)));
      float low, high;
      Band(mean, tolerance, low, high);
      // The next position in the run, wrapping from its last value to its first. With run > 1 this
      // cannot be the value already placed.
      size_t other = (at - f + 1) % run + f;
      if (std::isfinite(low) && std::isfinite(high)) values[other] = upper ? low : high;
    }
    f += run;
  }
}

void FillChannel(Kind kind, uint32_t seed, std::vector<float>& values, float tolerance) {
  Draw draw(seed);
  switch (kind) {
    case Kind::Still: {
      // One channel in four is negative zero, which compares equal to zero but has other bits, and
      // the test compares means by their bits.
      float value = draw.Below(4) == 0 ? -0.0f : static_cast<float>(Magnitude(draw) * draw.Signed());
      for (float& v : values) v = value;
      break;
    }
    case Kind::Smooth: FillSmooth(draw, values, tolerance); break;
    case Kind::Noisy: FillNoisy(draw, values, tolerance); break;
    case Kind::Stepped: FillStepped(draw, values, tolerance); break;
    case Kind::OnBounds: FillOnBounds(draw, values, tolerance, false); break;
    case Kind::NearBounds: FillOnBounds(draw, values, tolerance, true); break;
    case Kind::WithNaN:
    case Kind::WithInfinity: {
      if (draw.Below(2)) FillSmooth(draw, values, tolerance);
      else FillStepped(draw, values, tolerance);
      // One to four positions; the same one may be drawn twice. Where infinities of both signs
      // fall into one run, their sum is NaN.
      int32_t count = 1 + draw.Below(4);
      for (int32_t i = 0; i < count; ++i) {
        size_t at = static_cast<size_t>(draw.Below(static_cast<int32_t>(values.size())));
        if (kind == Kind::WithNaN) values[at] = NotANumber;
        else values[at] = draw.Below(2) ? Infinity : -Infinity;
      }
      break;
    }
    case Kind::Wide: {
      // Magnitudes far apart, so that the order of the additions shows in
      // the sums; near the subnormal range too.
      int32_t span = 4 + draw.Below(60);
      // Floats below 2^-126 are subnormal, so a base of -140 puts the small values, from 2^-140 up
      // to 2^-136, in that range.
      int32_t base = draw.Below(3) == 0 ? -140 : -30;
      for (float& v : values) {
        double magnitude = std::ldexp(1.0 + draw.Unit(), base + draw.Below(4));
        v = static_cast<float>(draw.Below(2) ? magnitude : -magnitude);
      }
      // Large values that cancel in pairs: whatever small ones are added
      // while one is outstanding lose bits, more or fewer by the order.
      int32_t n = static_cast<int32_t>(values.size());
      // One pair for eight values, so channels shorter than 8 get none. A later pair may overwrite
      // half of an earlier one, which then no longer cancels.
      for (int32_t k = 0; k < n / 8; ++k) {
        int32_t i = draw.Below(n), j = draw.Below(n);
        // Writing both to one position would leave a lone negative value instead of a pair.
        if (i == j) continue;
        float large = static_cast<float>(std::ldexp(1.0 + draw.Unit(), base + span));
        values[static_cast<size_t>(i)] = large;
        values[static_cast<size_t>(j)] = -large;
      }
      break;
    }
    case Kind::Mixed: {
      // Pieces of every kind one after the other.
      size_t f = 0;
      while (f < values.size()) {
        // A piece holds at least one value, which the NaN and infinity kinds need to draw a
        // position.
        std::vector<float> piece(std::min(values.size() - f, static_cast<size_t>(1 + draw.Below(300))));
        FillChannel(static_cast<Kind>(draw.Below(9)), draw.engine(), piece, tolerance);
        for (float v : piece) values[f++] = v;
      }
      break;
    }
  }
}

struct Encoded {
  Bytes bytes;
  ChannelWordCount words = 0;
  IntervalStatistics statistics;
};

// The bytes of one channel block body, from a fresh emitter.
Encoded Encode(const std::vector<float>& values, float scale, float tolerance, bool literal) {
  Emitter emitter;
  Encoded result;
  OutputStream out;  // in memory
  int32_t count = static_cast<int32_t>(values.size());
  if (literal) LiteralEncodeChannel(out, emitter, values.data(), count, result.words, scale, tolerance);
  else EncodeChannel(out, emitter, values.data(), count, result.words, scale, tolerance);
  // The flush has to come before the buffer and the statistics are copied, so that what it adds is
  // part of the comparison.
  FlushPendingInterval(out, emitter);
  result.bytes = out.buffer;
  result.statistics = emitter.statistics;
  return result;
}

std::string Describe(const ChannelSegment& s) {
  // The mean is given by its bits, so that equal NaN means match, which a float comparison would
  // refuse, and so that 0.0 and -0.0 differ.
  return (s.compressed ? "run " : "batch ") + std::to_string(s.length) + " mean bits " +
         std::to_string(BitsFromFloat(s.mean));
}

class Differential : public ::testing::TestWithParam<Kind> {};

TEST_P(Differential, SameDecisionsAndBytes) {
  const Kind kind = GetParam();
  // A kind uses 10 tolerances x 19 lengths x 3 repeats = 570 seeds, so steps of 1000 keep the
  // kinds apart: Still takes 1 to 570, Smooth 1001 to 1570.
  uint32_t seed = 1000u * static_cast<uint32_t>(kind) + 1;
  for (float tolerance : Tolerances) {
    for (int32_t length : Lengths) {
      for (int repeat = 0; repeat < 3; ++repeat, ++seed) {
        std::vector<float> values(static_cast<size_t>(length));
        FillChannel(kind, seed, values, tolerance);
        SCOPED_TRACE(std::string(KindName(kind)) + " seed " + std::to_string(seed) + " length " +
                     std::to_string(length) + " tolerance " + std::to_string(tolerance));

        std::vector<ChannelSegment> fast = SegmentChannel(values.data(), length, tolerance, false);
        std::vector<ChannelSegment> plain = SegmentChannel(values.data(), length, tolerance, true);
        // The sizes are compared first because the loop below indexes both lists by the length of
        // one.
        ASSERT_EQ(fast.size(), plain.size());
        for (size_t i = 0; i < fast.size(); ++i) ASSERT_EQ(Describe(fast[i]), Describe(plain[i])) << "segment " << i;

        // The middle repeat uses the other scale, so both scales meet every tolerance and length.
        float scale = repeat == 1 ? 16383.0f : 32767.0f;
        Encoded a = Encode(values, scale, tolerance, false);
        Encoded b = Encode(values, scale, tolerance, true);
        ASSERT_EQ(Hex(a.bytes), Hex(b.bytes));
        ASSERT_EQ(a.words, b.words);
        ASSERT_EQ(a.statistics.compressedIntervals, b.statistics.compressedIntervals);
        ASSERT_EQ(a.statistics.dataIntervals, b.statistics.dataIntervals);
        ASSERT_EQ(a.statistics.compressedFrames, b.statistics.compressedFrames);
        ASSERT_EQ(BitsFromFloat(a.statistics.maxValue), BitsFromFloat(b.statistics.maxValue));
        ASSERT_EQ(BitsFromFloat(a.statistics.minValue), BitsFromFloat(b.statistics.minValue));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Channels, Differential,
                         ::testing::Values(Kind::Still, Kind::Smooth, Kind::Noisy, Kind::Stepped, Kind::OnBounds,
                                           Kind::NearBounds, Kind::WithNaN, Kind::WithInfinity, Kind::Wide,
                                           Kind::Mixed),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(KindName(info.param)); });

// The reference itself, checked against a few decisions worked out by hand.
struct HandCase {
  const char* name;
  std::vector<float> values;
  float tolerance;
  std::string expected;
};

// Writes segments in the form of the expected strings, such as "run 6 @0.500000, batch 1". A batch
// is shown without a mean.
std::string Decisions(const std::vector<ChannelSegment>& segments) {
  std::string text;
  for (const ChannelSegment& s : segments) {
    if (!text.empty()) text += ", ";
    text += (s.compressed ? "run " : "batch ") + std::to_string(s.length);
    if (s.compressed) text += " @" + std::to_string(s.mean);
  }
  return text;
}

TEST(LiteralReference, FollowsTheSteps) {
  std::vector<float> ramp;
  for (int i = 1; i <= 12; ++i) ramp.push_back(static_cast<float>(i));
  // The first six values have mean 1.5 and band 1 to 2, so no run starts there. The batch takes
  // five, the next one starts at the 9 and takes five more, and the six zeros left make a run.
  std::vector<float> spike = {0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // In "longest first", all twelve values have mean 0.5 and band -0.1 to 1.1 and fit, though the
  // first six alone, with mean 0.167 and upper bound 0.767, do not. A search that grew from the
  // short end and stopped at the first failure would miss the run. In "bounds just missed", the
  // band is 0.005 to 0.995, which leaves out both 0 and 1.
  const HandCase cases[] = {
      {"three values", {1, 2, 3}, 0.5f, "batch 3"},
      {"last value off", {0, 0, 0, 0, 0, 1}, 0.5f, "batch 5, batch 1"},
      {"127 still", std::vector<float>(127, 2.0f), 0.0f, "run 126 @2.000000, batch 1"},
      {"132 still", std::vector<float>(132, 2.0f), 0.0f, "run 126 @2.000000, run 6 @2.000000"},
      {"ramp", ramp, 0.5f, "batch 5, batch 5, batch 2"},
      {"resumes after the batch", spike, 1.0f, "batch 5, batch 5, run 6 @0.000000"},
      {"longest first", {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 0}, 1.2f, "run 12 @0.500000"},
      {"bounds inclusive", {0, 0, 0, 1, 1, 1}, 1.0f, "run 6 @0.500000"},
      {"bounds just missed", {0, 0, 0, 1, 1, 1}, 0.99f, "batch 5, batch 1"},
      {"NaN fails", {0, 0, 0, NotANumber, 0, 0, 0}, Infinity, "batch 5, batch 2"},
  };
  for (const HandCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decisions(SegmentChannel(c.values.data(), static_cast<int32_t>(c.values.size()), c.tolerance, true)),
              c.expected);
  }
}

}  // namespace
