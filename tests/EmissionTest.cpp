/*
 * Checks how channel values become the 16-bit words of data and compressed intervals.
 * EmitDataValues quantizes values and gathers them in the emitter's pending interval; they reach
 * the output stream when a chunk no longer fits, a compressed interval comes or the interval is
 * flushed. The word count grows while values are still pending, so it runs ahead of the bytes.
 * Tests with several cases on one fixture reset what would carry over.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "convert/search/Emission.h"
#include "convert/search/RunStatistics.h"
#include "support/Fixtures.h"

namespace {

// Each test emits through an emitter of its own.
class Emission : public ::testing::Test {
 protected:

  // Hands over a chunk of n values, all equal to value, with scale 1.
  void Chunk(int32_t n, float value = 1.0f) {
    std::vector<float> values(static_cast<size_t>(n), value);
    EmitDataValues(out, emitter, values.data(), n, words, 1.0f);
  }
  // The leading :: picks the free function, which this method of the same name hides.
  int32_t PendingFrames() const { return ::PendingFrames(emitter.pending); }

  OutputStream out;
  Emitter emitter;
  // Counts the header word of an interval as well as its values, including those still pending.
  ChannelWordCount words = 0;
};

// The product of value and scale is cut to an integer and its low 16 bits are read as signed: 3 x
// 21845 is 65535, FFFF in hex, so expected is -1.
struct QuantizeCase {
  float value;
  float scale;
  int16_t expected;
};

TEST(QuantizeValue, TruncatesTowardZeroAndKeepsTheLow16Bits) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The product must not be rounded to single precision before it is cut: -1.000030517578125 x
  // 32767 is about -32767.99997 and gives -32767, where a float product would round to -32768.
  // NaN, infinite and 64-bit overflowing products give 0, while 70000.5 wraps to 70000 - 65536 =
  // 4464.
  const QuantizeCase cases[] = {
      {0.5f, 32767.0f, 16383},       {-0.5f, 32767.0f, -16383},   {1.0f, 32767.0f, 32767},
      {1.5f, 16383.0f, 24574},       {-0.25f, 16383.0f, -4095},   {0.25f, 32767.0f, 8191},
      {-0.37f, 10.0f, -3},           {0.0f, 32767.0f, 0},         {-0.0f, 32767.0f, 0},
      {0.99999f, 1.0f, 0},           {-0.99999f, 1.0f, 0},        {-1.000030517578125f, 32767.0f, -32767},
      {32768.0f, 1.0f, -32768},      {65537.0f, 1.0f, 1},         {-32769.0f, 1.0f, 32767},
      {70000.5f, 1.0f, 4464},        {nan, 32767.0f, 0},          {inf, 1.0f, 0},
      {-inf, 1.0f, 0},               {9.3e18f, 1.0f, 0},          {-9.3e18f, 1.0f, 0},
      {-70000.5f, 1.0f, -4464},      {1099511627776.0f, 1.0f, 0}, {3.0f, 21845.0f, -1},
  };
  for (const QuantizeCase& c : cases)
    EXPECT_EQ(QuantizeValue(c.value, c.scale), c.expected) << c.value << " x " << c.scale;
}

TEST_F(Emission, DataValuesAreStoredAsQuantizeValueGivesThem) {
  // Alone, and in one chunk with values whose products pass 2^31 or are NaN.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float values[] = {0.5f,  -0.37f,          70000.5f,      -70000.5f,     2147483520.0f, -2147483520.0f,
                          nan,   2147483648.0f,   -2147483648.0f, 9.3e18f,      inf,           -0.0f,
                          1.0f,  -1.000030517578125f, 65537.0f,   -32769.0f,    3.0f,          60000.0f};
  const int32_t n = static_cast<int32_t>(sizeof values / sizeof values[0]);
  for (float scale : {1.0f, 3.0f, 32767.0f, 21845.0f, 40000.0f}) {
    for (int32_t i = 0; i < n; ++i) {
      // A fresh interval puts the value in words[1], right behind the header word.
      emitter.pending = PendingDataInterval();
      EmitDataValues(out, emitter, &values[i], 1, words, scale);
      EXPECT_EQ(static_cast<int16_t>(emitter.pending.words[1]), QuantizeValue(values[i], scale)) << values[i] << " x " << scale;
    }
    // The two chunks of 12 overlap, so the middle six of the 18 values are met at two places.
    for (int32_t first : {0, 6}) {
      emitter.pending = PendingDataInterval();
      EmitDataValues(out, emitter, values + first, 12, words, scale);
      for (int32_t i = 0; i < 12; ++i)
        EXPECT_EQ(static_cast<int16_t>(emitter.pending.words[1 + i]), QuantizeValue(values[first + i], scale))
            << values[first + i] << " x " << scale << " in a chunk from " << first;
    }
  }
}

TEST_F(Emission, ThreeFrameChannelIsOneDataInterval) {
  const float values[] = {0.5f, -0.25f, 2.0f};
  EmitDataValues(out, emitter, values, 3, words, 4.0f);
  EXPECT_TRUE(out.buffer.empty()) << "a chunk waits in the pending interval";
  EXPECT_EQ(words, 4u);
  FlushPendingInterval(out, emitter);
  // Low byte first: 3 frames in 4 words, then the products 2, -1 and 8.
  EXPECT_EQ(Hex(out.buffer), "03 04 02 00 FF FF 08 00");
  EXPECT_EQ(words, 4u) << "the flush adds nothing";
  EXPECT_EQ(emitter.statistics.dataIntervals, 1);
  EXPECT_EQ(emitter.statistics.dataFrames, 3);
  EXPECT_EQ(emitter.statistics.maxDataFrames, 3);
  EXPECT_EQ(emitter.pending.wordCount, 0);
}

TEST_F(Emission, ChunksJoinUpTo125FramesAndAreNeverSplit) {
  for (int i = 0; i < 25; ++i) Chunk(5);
  EXPECT_TRUE(out.buffer.empty());
  EXPECT_EQ(PendingFrames(), 125);
  // The header is kept current while chunks join: 125 values and the header word itself make 126.
  EXPECT_EQ(emitter.pending.words[0] >> 8, 126);
  EXPECT_EQ(emitter.pending.wordCount, 126);
  EXPECT_EQ(words, 126u);
  Chunk(5);  // 125 + 5 does not fit
  ASSERT_EQ(out.buffer.size(), 2u * 126);
  EXPECT_EQ(out.buffer[0], 125);
  EXPECT_EQ(out.buffer[1], 126);
  EXPECT_EQ(PendingFrames(), 5);
  EXPECT_EQ(words, 126u + 6);
  // An interval is counted when it is written; the pending one is not yet.
  EXPECT_EQ(emitter.statistics.dataIntervals, 1);
  EXPECT_EQ(emitter.statistics.maxDataFrames, 125);
}

// The state table of the pending interval: frames pending, chunk size, what is written.
struct JoinCase {
  int32_t pending;
  int32_t chunk;
  bool joins;
};

TEST_F(Emission, ChunkJoinsOnlyWhileTheSumStaysBelow126) {
  const JoinCase cases[] = {{121, 4, true}, {121, 5, false}, {123, 5, false}, {120, 5, true}, {1, 1, true}};
  for (const JoinCase& c : cases) {
    // The cases share one fixture, so values left pending would join the next case's chunks.
    emitter = Emitter();
    out = OutputStream();
    words = 0;
    Chunk(c.pending);
    Chunk(c.chunk);
    if (c.joins) {
      EXPECT_TRUE(out.buffer.empty()) << c.pending << "+" << c.chunk;
      EXPECT_EQ(PendingFrames(), c.pending + c.chunk);
      EXPECT_EQ(words, static_cast<ChannelWordCount>(c.pending + c.chunk + 1));
    } else {
      ASSERT_EQ(out.buffer.size(), 2u * static_cast<size_t>(c.pending + 1)) << c.pending << "+" << c.chunk;
      EXPECT_EQ(out.buffer[0], c.pending);
      EXPECT_EQ(out.buffer[1], c.pending + 1);
      EXPECT_EQ(PendingFrames(), c.chunk);
      // Two intervals need two header words: 121 and 5 frames take 121 + 1 + 5 + 1 = 128 words,
      // while 121 and 4 joined take 126.
      EXPECT_EQ(words, static_cast<ChannelWordCount>(c.pending + 1 + c.chunk + 1));
    }
  }
}

TEST_F(Emission, CompressedRunWritesThePendingDataIntervalFirst) {
  Chunk(7, 3.0f);
  EXPECT_EQ(words, 8u);
  CompressedValues compressed;
  compressed.values[0] = 0x1234;
  // The seven pending values must go out first to keep the frames in order. Their 8 words were
  // counted when they were added, so only the 2 new ones raise the count.
  EmitCompressedInterval(out, emitter, compressed, 10, words);
  EXPECT_EQ(words, 10u) << "the compressed interval adds its 2 words";
  EXPECT_EQ(Hex(out.buffer), "07 08 03 00 03 00 03 00 03 00 03 00 03 00 03 00 8A 02 34 12");
  EXPECT_EQ(emitter.pending.wordCount, 0);
  EXPECT_EQ(emitter.statistics.dataIntervals, 1);
  EXPECT_EQ(emitter.statistics.compressedIntervals, 1);
  EXPECT_EQ(emitter.statistics.compressedFrames, 10);
  EXPECT_EQ(emitter.statistics.maxCompressedFrames, 10);
}

TEST_F(Emission, CompressedIntervalGoldenBlocks) {
  // One compressed interval of 8 frames with the value 16383.
  CompressedValues compressed;
  compressed.values[0] = 16383;
  EmitCompressedInterval(out, emitter, compressed, 8, words);
  // The count stands first in a block but is known only after emitting, so the intervals are
  // gathered in another stream.
  OutputStream block;
  WriteU16(block, static_cast<uint16_t>(words));
  WriteBytes(block, out.buffer.data(), out.buffer.size());
  EXPECT_EQ(Hex(block.buffer), "02 00 88 02 FF 3F");

  // 126 compressed frames of 0, then 4 data values 5..8: 130 frames.
  out = OutputStream();
  words = 0;
  compressed.values[0] = 0;
  EmitCompressedInterval(out, emitter, compressed, 126, words);
  const float tail[] = {5, 6, 7, 8};
  EmitDataValues(out, emitter, tail, 4, words, 1.0f);
  FlushPendingInterval(out, emitter);
  block = OutputStream();
  WriteU16(block, static_cast<uint16_t>(words));
  WriteBytes(block, out.buffer.data(), out.buffer.size());
  // 7 words are 2 for the compressed interval, then a header and 4 values. FE is the flag 80 plus
  // 126 frames.
  EXPECT_EQ(Hex(block.buffer), "07 00 FE 02 00 00 04 05 05 00 06 00 07 00 08 00");
}

TEST_F(Emission, FlushWithNothingPendingChangesNothing) {
  FlushPendingInterval(out, emitter);
  EXPECT_TRUE(out.buffer.empty());
  EXPECT_EQ(emitter.statistics.dataIntervals, 0);
  EXPECT_EQ(emitter.statistics.dataFrames, 0);
}

TEST_F(Emission, DataValuesFeedTheExtremesBeforeScaling) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float values[] = {0.25f, nan, -0.5f, -0.0f, 0.25f};
  EmitDataValues(out, emitter, values, 5, words, 32767.0f);
  // The extremes are those of the values, not of products such as 8191, and the NaN moves neither.
  EXPECT_EQ(emitter.statistics.maxValue, 0.25f);
  EXPECT_EQ(emitter.statistics.minValue, -0.5f);
  FlushPendingInterval(out, emitter);
  EXPECT_EQ(Hex(out.buffer), "05 06 FF 1F 00 00 01 C0 00 00 FF 1F") << "the NaN quantizes to 0";
}


}  // namespace
