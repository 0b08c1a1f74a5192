#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "convert/search/Emission.h"
#include "convert/search/RunStatistics.h"
#include "convert/search/SearchKernels.h"
#include "convert/search/Segmentation.h"
#include "support/Fixtures.h"

namespace {

const float Nan = std::numeric_limits<float>::quiet_NaN();
const float Inf = std::numeric_limits<float>::infinity();

// The calls that EncodeChannel makes for a channel, as text: "B5" for a batch
// of five data values, "R10" for a compressed run of ten frames.
std::string Decisions(const std::vector<float>& values, float tolerance) {
  std::string text;
  int32_t count = static_cast<int32_t>(values.size());
  for (int32_t position = 0; position < count;) {
    ChannelSegment segment = FindSegment(values.data() + position, count - position, tolerance);
    if (segment.length <= 0) return text + " stuck";
    if (!text.empty()) text += ' ';
    text += (segment.compressed ? "R" : "B") + std::to_string(segment.length);
    position += segment.length;
  }
  return text;
}

std::vector<float> Repeat(size_t n, float value) { return std::vector<float>(n, value); }
std::vector<float> Join(std::vector<float> a, const std::vector<float>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct SegmentationCase {
  const char* what;
  std::vector<float> values;
  float tolerance;
  const char* expected;
};

TEST(Segmentation, CutsChannelsIntoRunsAndBatches) {
  std::vector<float> oneToTwelve;
  for (int i = 1; i <= 12; ++i) oneToTwelve.push_back(static_cast<float>(i));
  std::vector<float> spike = Join(Join(Repeat(5, 0), {9.0f}), Repeat(10, 0));
  std::vector<float> noisy;
  for (int i = 0; i < 40; ++i) noisy.push_back(i % 2 ? 1.0f : -1.0f);

  const SegmentationCase cases[] = {
      {"empty", {}, 0.5f, ""},
      {"3 values", {1, 2, 3}, 0.5f, "B3"},
      {"6 identical", Repeat(6, 0.25f), 0.0f, "R6"},
      {"step at the end", {0, 0, 0, 0, 0, 1}, 0.5f, "B5 B1"},
      {"126 identical", Repeat(126, 3), 0.0f, "R126"},
      {"127 identical", Repeat(127, 3), 0.0f, "R126 B1"},
      {"131 identical", Repeat(131, 3), 0.0f, "R126 B5"},
      {"132 identical", Repeat(132, 3), 0.0f, "R126 R6"},
      {"252 identical", Repeat(252, 3), 0.0f, "R126 R126"},
      {"1 to 12", oneToTwelve, 0.5f, "B5 B5 B2"},
      {"two plateaus", Join(Repeat(10, 0), Repeat(10, 5)), 1.0f, "R10 R10"},
      {"search resumes 5 frames later", spike, 1.0f, "B5 B5 R6"},
      {"longest passing length wins", {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 0}, 1.2f, "R12"},
      {"values on both bounds pass", {0, 0, 0, 1, 1, 1}, 1.0f, "R6"},
      {"a narrower band fails", {0, 0, 0, 1, 1, 1}, 0.99f, "B5 B1"},
      {"tolerance 0 needs identical values", {2, 2, 2, 2, 2.0000002f, 2, 2, 2, 2, 2, 2}, 0.0f, "B5 R6"},
      {"infinite tolerance", Join(Repeat(65, -1e30f), Repeat(65, 1e30f)), Inf, "R126 B4"},
      {"noise never compresses", noisy, 0.5f, "B5 B5 B5 B5 B5 B5 B5 B5"},
      {"noise at the end", Join(Repeat(8, 1), {1, 7, 1, 7, 1}), 0.5f, "R9 B4"},
      // A NaN makes every candidate that holds it fail: the run stops before it,
      // and the NaN goes out as a data value.
      {"NaN ends a run", Join(Join(Repeat(7, 0), {Nan}), Repeat(2, 0)), 1.0f, "R7 B3"},
      {"NaN first", Join({Nan}, Repeat(10, 0)), 1.0f, "B5 R6"},
      {"infinities of both signs", Join({Inf, -Inf}, Repeat(4, 0)), 1.0f, "B5 B1"},
  };
  for (const SegmentationCase& c : cases) EXPECT_EQ(Decisions(c.values, c.tolerance), c.expected) << c.what;
}

TEST(Segmentation, RunMeanIsTheSinglePrecisionMeanOfItsValues) {
  std::vector<float> values = {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 0};
  ChannelSegment segment = FindSegment(values.data(), 12, 1.2f);
  EXPECT_TRUE(segment.compressed);
  EXPECT_EQ(segment.mean, 0.5f);

  // The sum is kept in double precision: in single precision the ones would vanish.
  values = {16777216.0f, 1, 1, 1, 1, 1};
  EXPECT_EQ(ChannelMean(values.data(), 6), 16777221.0 / 6.0);
  segment = FindSegment(values.data(), 6, Inf);
  EXPECT_EQ(segment.mean, static_cast<float>(16777221.0 / 6.0));
}

TEST(Segmentation, BandBoundsAreRoundedToSinglePrecision) {
  // With mean 1 and tolerance 0.7f the bounds 1 -/+ 0.35 round outward in
  // single precision, so values on the rounded bounds pass.
  const float low = 0.6499999761581421f, high = 1.350000023841858f;
  std::vector<float> values = {low, high, 1, 1, 1, 1};
  EXPECT_TRUE(IsWithinTolerance(values.data(), 6, 1.0f, 0.7f));
  values[1] = std::nextafter(high, 2.0f);
  EXPECT_FALSE(IsWithinTolerance(values.data(), 6, 1.0f, 0.7f));
  values[1] = high;
  values[0] = std::nextafter(low, 0.0f);
  EXPECT_FALSE(IsWithinTolerance(values.data(), 6, 1.0f, 0.7f));
  EXPECT_TRUE(IsWithinTolerance(values.data(), 0, 1.0f, 0.0f)) << "an empty run passes";
  EXPECT_FALSE(IsWithinTolerance(values.data(), 6, Nan, 0.7f)) << "NaN bounds fail";
}

class EncodeChannelTest : public ::testing::Test {
 protected:
  // The whole ChannelBlock: its count word, then its intervals.
  std::string Block(const std::vector<float>& values, float scale, float tolerance,
                    int32_t count = std::numeric_limits<int32_t>::max()) {
    OutputStream out;
    ChannelWordCount words = 0;
    EncodeChannel(out, emitter, values.data(), std::min(count, static_cast<int32_t>(values.size())), words, scale,
                  tolerance);
    FlushPendingInterval(out, emitter);
    OutputStream block;
    WriteU16(block, static_cast<uint16_t>(words));
    WriteBytes(block, out.buffer.data(), out.buffer.size());
    EXPECT_EQ(words * 2, out.buffer.size()) << "the count matches the words written";
    return Hex(block.buffer);
  }
  Emitter emitter;  // shared by the blocks of one test, as by the channels of one file
};

TEST_F(EncodeChannelTest, WritesCompleteChannelBlocks) {
  EXPECT_EQ(Block({0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 0}, 10.0f, 1.2f), "02 00 8C 02 05 00");
  EXPECT_EQ(Block(Repeat(8, -0.37f), 10.0f, 0.0f), "02 00 88 02 FD FF");
  EXPECT_EQ(Block(Repeat(6, 0.25f), 32767.0f, 0.0f), "02 00 86 02 FF 1F");
  // Batches of one channel join one data interval until a run comes.
  EXPECT_EQ(Block(Join(Join(Repeat(5, 0), {9.0f}), Repeat(10, 0)), 1.0f, 1.0f),
            "0D 00 0A 0B 00 00 00 00 00 00 00 00 00 00 09 00 00 00 00 00 00 00 00 00 86 02 00 00");
  EXPECT_EQ(Block(Join(Join(Repeat(7, 0.5f), {Nan}), Repeat(2, 0.5f)), 2.0f, 1.0f),
            "06 00 87 02 01 00 03 04 00 00 01 00 01 00");
}

TEST_F(EncodeChannelTest, NoFramesWriteNothing) {
  std::vector<float> values = Repeat(10, 1.0f);
  EXPECT_EQ(Block(values, 1.0f, 1.0f, 0), "00 00");
  EXPECT_EQ(Block(values, 1.0f, 1.0f, -5), "00 00");
  EXPECT_EQ(emitter.statistics.maxValue, 0.0f);
  EXPECT_EQ(emitter.statistics.dataIntervals + emitter.statistics.compressedIntervals, 0);
}

TEST_F(EncodeChannelTest, RunsRecordTheirMeanNotTheirValues) {
  std::vector<float> values = {0.0f, 0.0f, 0.0f, 0.3f, 0.0f, 0.0f};  // mean 0.05, peak 0.3
  Block(values, 1.0f, 1.0f);
  EXPECT_EQ(emitter.statistics.compressedIntervals, 1);
  EXPECT_EQ(emitter.statistics.maxValue, static_cast<float>(0.3f / 6.0));
}

}  // namespace

#if ZOR_SSE2
// The SSE2 form of the four-position rule-out against its plain twin, on
// gaps at and around the limit, infinities and NaNs: the same answer for
// every tolerance of 0 or more.
TEST(SearchKernels, FourPositionFormsAgree) {
  const float Max = std::numeric_limits<float>::max();
  const float Tiny = std::numeric_limits<float>::denorm_min();
  const float tolerances[] = {0.0f, Tiny, 1.0f / 32768.0f, 0.001f, 1.0f, 1e30f, Inf};
  const float starts[] = {0.0f, -0.0f, 0.25f, -3.5f, 1e-40f, 8191.9f, Max, -Max, Inf, -Inf, Nan};
  int ruledOut = 0, kept = 0;
  for (float tolerance : tolerances) {
    for (float start : starts) {
      // Second values at the exact limit and one step either side of it.
      const double limit = SpreadLimit(tolerance, std::fabs(start));
      const float near = static_cast<float>(start + limit);
      const float seconds[] = {start, near, std::nextafter(near, Inf), std::nextafter(near, -Inf), Nan, Inf};
      for (float second : seconds) {
        for (int odd = 0; odd < 4; ++odd) {
          std::vector<float> values(20, 0.0f);
          for (int k = 0; k < 4; ++k) {
            values[k * 5] = start;
            values[k * 5 + 1] = second;
          }
          values[odd * 5 + 1] = start;  // one position that no gap rules out
          for (bool all : {false, true}) {
            if (all) values[odd * 5 + 1] = second;
            const bool plain = NoRunCanStartAtFourPlain(values.data(), tolerance);
            EXPECT_EQ(NoRunCanStartAtFourSse2(values.data(), tolerance), plain)
                << "tolerance " << tolerance << " start " << start << " second " << second << " all " << all;
            (plain ? ruledOut : kept) += 1;
          }
        }
      }
    }
  }
  EXPECT_GT(ruledOut, 100);
  EXPECT_GT(kept, 100);
}
#endif
