#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "convert/run/DrySink.h"
#include "convert/run/FileConverter.h"
#include "convert/samples/SampleDecoding.h"
#include "convert/samples/SampleRules.h"
#include "convert/search/Emission.h"
#include "convert/search/RunStatistics.h"
#include "support/Fixtures.h"

// A deliberately impossible allocation must come back as a null pointer under
// AddressSanitizer and ThreadSanitizer too, as it does from the system
// allocator; their allocators end the process instead by default.
#if defined(__SANITIZE_ADDRESS__)
#define ZOR_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZOR_ASAN 1
#endif
#endif
#ifdef ZOR_ASAN
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif
#if defined(__SANITIZE_THREAD__)
#define ZOR_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZOR_TSAN 1
#endif
#endif
#ifdef ZOR_TSAN
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

const float Nan = std::numeric_limits<float>::quiet_NaN();
const float Inf = std::numeric_limits<float>::infinity();

class Converter : public ::testing::Test {
 protected:
  // Converts in memory; sourceSize defaults to the real size.
  ConversionResult Convert(const Bytes& source, int64_t sourceSize = -2) {
    InputStream in;
    AttachInputBytes(in, source.data(), source.size());
    out = OutputStream();
    table = SampleTable();
    return ConvertStream(in, sourceSize == -2 ? static_cast<int64_t>(source.size()) : sourceSize, out, table);
  }
  static std::string Reason(const ConversionResult& r) { return FailureText(r.failure) ? FailureText(r.failure) : "(none)"; }

  OutputStream out;
  SampleTable table;
};

struct RotationCase {
  int r0, r1, r2, r3;
  bool fails;
};

TEST(RotationTest, FailsForZeroLengthAndOutOfRangeComponents) {
  const RotationCase cases[] = {
      {0, 0, 0, 0, true},          {1, 0, 0, 0, true},       {0, 0, 0, 1, true},
      {0, -1, 0, -1, true},        {-32768, 0, 0, 32767, true}, {0, -32768, 0, 32767, true},
      {0, 0, 0, -32768, true},     {0, 0, -1, 1, true},      {0, 1, 0, -1, true},
      {1, 1, 0, 1, false},         {0, 0, 0, 2, false},      {0, 0, -32768, 32767, false},
      {0, 0, 0, 32767, false},     {32767, 0, 0, 0, false},  {0, 0, 2, 0, false},
      {0, 0, 0, -32767, false},    {1, 0, 0, 2, false},
  };
  for (const RotationCase& c : cases) {
    bool fails = RotationFails(RotationValue(static_cast<int16_t>(c.r0)), RotationValue(static_cast<int16_t>(c.r1)),
                               RotationValue(static_cast<int16_t>(c.r2)), RotationValue(static_cast<int16_t>(c.r3)));
    EXPECT_EQ(fails, c.fails) << c.r0 << " " << c.r1 << " " << c.r2 << " " << c.r3;
  }
}

TEST(RotationTest, RawTestAgreesWithTheSinglePrecisionTest) {
  // Every combination of the values where either test can turn: around 0,
  // around one step, and the ends of the range.
  const int values[] = {-32768, -32767, -32766, -3, -2, -1, 0, 1, 2, 3, 181, 32766, 32767};
  int failing = 0;
  for (int r0 : values)
    for (int r1 : values)
      for (int r2 : values)
        for (int r3 : values) {
          const int16_t raw[4] = {static_cast<int16_t>(r0), static_cast<int16_t>(r1), static_cast<int16_t>(r2),
                                  static_cast<int16_t>(r3)};
          const bool expected =
              RotationFails(RotationValue(raw[0]), RotationValue(raw[1]), RotationValue(raw[2]), RotationValue(raw[3]));
          ASSERT_EQ(RawRotationFails(raw), expected) << r0 << " " << r1 << " " << r2 << " " << r3;
          failing += expected;
        }
  EXPECT_GT(failing, 0);
}

struct ShiftCase {
  float magnitude;
  int bitCount;
  int shift;
  float scale;
};

TEST(TranslationShiftTest, ShiftFollowsTheIntegerBitsOfTheLargestMagnitude) {
  const ShiftCase cases[] = {
      {0.0f, 0, 15, 32767},      {0.999f, 0, 15, 32767},   {1.0f, 1, 14, 16383},  {1.999f, 1, 14, 16383},
      {2.0f, 2, 13, 8191},       {7.99f, 3, 12, 4095},     {8.0f, 4, 11, 2047},   {40.2f, 6, 9, 511},
      {4095.9f, 12, 3, 7},       {4096.0f, 13, 2, 3},      {8191.9f, 13, 2, 3},   {8192.0f, 14, 1, 1},
      {16383.99f, 14, 1, 1},
  };
  for (const ShiftCase& c : cases) {
    TranslationShift s = ComputeTranslationShift(c.magnitude);
    EXPECT_EQ(s.bitCount, c.bitCount) << c.magnitude;
    EXPECT_EQ(s.shift, c.shift) << c.magnitude;
    EXPECT_EQ(s.scale, c.scale) << c.magnitude;
  }
}

TEST(ToleranceTest, DependsOnTheShiftAlone) {
  const double expected[16] = {0,
                               0.0010000000474974513,
                               0.0003333333588670939,
                               0.00014285715587902814,
                               6.666666740784422e-05,
                               3.225806722184643e-05};
  for (int shift = 1; shift <= 15; ++shift) {
    double want = shift <= 5 ? expected[shift] : 3.0517578125e-05;
    EXPECT_EQ(static_cast<double>(ComputeTolerance(static_cast<uint8_t>(shift))), want) << shift;
  }
}

// The decoding of raw frames, against the plain reading of one sample at a
// time: every value in its place, bit for bit, and the same largest magnitude.
TEST(SampleDecoding, EveryValueLandsInItsChannelAndTheLargestMagnitudeIsKept) {
  const float special[] = {Nan, -Nan, Inf, -Inf, -0.0f, 1e-45f, -3e-39f, 16383.99f, -20000.0f, 1.5f};
  const int16_t raws[] = {-32768, -32767, -1, 0, 1, 12345, 32767};
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    const uint32_t tracks = 1 + random() % 9;
    const uint64_t frames = 1 + random() % 40;
    const uint64_t first = random() % frames;
    const uint64_t count = 1 + random() % (frames - first);
    const size_t frameBytes = size_t{tracks} * RawSampleBytes;
    Bytes raw(static_cast<size_t>(count) * frameBytes);
    for (size_t at = 0; at < raw.size(); at += RawSampleBytes) {
      RawSample sample;
      // Component 3 away from 0 keeps every rotation valid; 0, 1 and 3 are
      // never -32768. Components 2 and 3 share their bytes with the first
      // translation's in a wide load: as a float they are often large.
      sample.rotation[0] = raws[1 + random() % 6];
      sample.rotation[1] = raws[1 + random() % 6];
      sample.rotation[2] = raws[random() % 7];
      sample.rotation[3] = static_cast<int16_t>((2 + random() % 32766) * (random() % 2 ? 1 : -1));
      // Component 3 within 1 of 0 passes as long as the others are long enough.
      if (random() % 8 == 0) {
        sample.rotation[3] = static_cast<int16_t>(static_cast<int>(random() % 3) - 1);
        sample.rotation[0] = 12345;
      }
      for (float& t : sample.translation) {
        const uint32_t pick = random() % 4;
        t = pick == 0 ? special[random() % 10] : pick == 1 ? FloatFromBits(random()) : static_cast<float>(random() % 2000) / 7.0f - 140.0f;
      }
      EncodeRawSample(sample, raw.data() + at);
    }
    const float start = round % 3 == 0 ? 0.0f : static_cast<float>(random() % 300);
    std::vector<float> values(tracks * frames * ChannelsPerTrack, -7.0f), expected = values;
    float largest = start, expectedLargest = start;
    for (uint64_t f = 0; f < count; ++f) {
      for (uint32_t t = 0; t < tracks; ++t) {
        const RawSample sample = DecodeRawSample(raw.data() + f * frameBytes + t * RawSampleBytes);
        float* slot = expected.data() + t * frames * ChannelsPerTrack + first + f;
        for (int c = 0; c < 4; ++c) slot[c * frames] = RotationValue(sample.rotation[c]);
        for (int c = 0; c < 3; ++c) {
          slot[(4 + c) * frames] = sample.translation[c];
          const float magnitude = std::fabs(sample.translation[c]);
          if (expectedLargest < magnitude) expectedLargest = magnitude;
        }
      }
    }
    ASSERT_TRUE(DecodeSampleFrames(raw.data(), first, count, tracks, frames, values.data(), largest)) << round;
    ASSERT_EQ(std::memcmp(values.data(), expected.data(), values.size() * sizeof(float)), 0) << round;
    ASSERT_EQ(BitsFromFloat(largest), BitsFromFloat(expectedLargest)) << round;
    // Some of the tracks alone, from the same wider frames, land as those tracks did.
    const uint32_t from = random() % tracks, some = 1 + random() % (tracks - from);
    std::vector<float> columns(some * frames * ChannelsPerTrack, -7.0f);
    float columnsLargest = 0.0f;
    ASSERT_TRUE(DecodeSampleColumns(raw.data() + from * RawSampleBytes, frameBytes, first, count, some, frames,
                                    columns.data(), columnsLargest))
        << round;
    ASSERT_EQ(std::memcmp(columns.data(), expected.data() + from * frames * ChannelsPerTrack,
                          columns.size() * sizeof(float)),
              0)
        << round;
    // The scan of the same samples, nothing decoded, finds the same largest magnitude.
    float scanned = start;
    ASSERT_TRUE(ScanSamples(raw.data(), count * tracks, scanned)) << round;
    ASSERT_EQ(BitsFromFloat(scanned), BitsFromFloat(expectedLargest)) << round;
    // One failing rotation anywhere in the block fails it: no length with
    // component 3 at -1, 0 or 1, or one of components 0, 1 and 3 at -32768.
    const size_t bad = (random() % (count * tracks)) * RawSampleBytes;
    const int kind = round % 6;
    if (kind < 3) {
      std::memset(raw.data() + bad, 0, 8);
      StoreU16(raw.data() + bad + 6, static_cast<uint16_t>(kind - 1));
    } else {
      StoreU16(raw.data() + bad + 2 * (kind == 5 ? 3 : kind - 3), 0x8000);
    }
    EXPECT_FALSE(DecodeSampleFrames(raw.data(), first, count, tracks, frames, values.data(), largest)) << round;
    EXPECT_FALSE(ScanSamples(raw.data(), count * tracks, scanned)) << round;
  }
  // A NaN read after the largest value must not take its place, in four
  // frames read together and in one frame alone.
  for (uint64_t frames : {uint64_t{4}, uint64_t{1}}) {
    Bytes raw(static_cast<size_t>(frames) * RawSampleBytes);
    for (uint64_t f = 0; f < frames; ++f)
      EncodeRawSample(f == 0 ? StillSample(50.0f, 1.0f, Nan) : StillSample(2.0f, Nan, 3.0f), raw.data() + f * RawSampleBytes);
    std::vector<float> values(frames * ChannelsPerTrack);
    float largest = 0.0f;
    ASSERT_TRUE(DecodeSampleFrames(raw.data(), 0, frames, 1, frames, values.data(), largest));
    EXPECT_EQ(largest, 50.0f) << frames << " frames";
    float scanned = 0.0f;
    ASSERT_TRUE(ScanSamples(raw.data(), frames, scanned));
    EXPECT_EQ(scanned, 50.0f) << frames << " frames scanned";
  }
}

TEST_F(Converter, TracksAreStoredTrackMajorFromFrameMajorSamples) {
  std::vector<RawSample> samples;
  for (int f = 0; f < 7; ++f) {
    samples.push_back(StillSample());
    samples.push_back(StillSample(static_cast<float>(f)));
  }
  ASSERT_EQ(Convert(BuildVersion2({"a", "b"}, 7, samples)).status, ConversionStatus::Converted);
  const std::string still = "02 00 87 02 00 00 ";
  std::string expected = "03 00 00 00 02 00 01 00 61 01 00 62 07 00 00 00 0C ";
  expected += "0E 00 " + still + still + still + "02 00 87 02 FF 7F " + still + still + still;
  expected += "14 00 " + still + still + still + "02 00 87 02 FF 7F " +
              "08 00 07 08 00 00 FF 0F FE 1F FD 2F FC 3F FB 4F FA 5F " + still + still;
  expected.pop_back();
  EXPECT_EQ(Hex(out.buffer), expected);
  EXPECT_EQ(table.shift.shift, 12);
  EXPECT_EQ(table.tolerance, MinTolerance);
}

TEST_F(Converter, OtherVersionsAreSkippedWithoutOutput) {
  Bytes v3 = BuildVersion2({"a"}, 1, {StillSample()});
  v3[0] = 3;
  Bytes v1 = v3, huge = v3;
  v1[0] = 1;
  huge[0] = huge[1] = huge[2] = huge[3] = 0xFF;
  for (const Bytes& source : {v3, v1, huge, MakeBytes({2, 0, 0}), Bytes()}) {
    EXPECT_EQ(Convert(source).status, ConversionStatus::NotVersion2) << Hex(source);
    EXPECT_TRUE(out.buffer.empty());
  }
}

TEST_F(Converter, TruncatedSourcesAreRefused) {
  Bytes whole = BuildVersion2({"ab", "c"}, 2, {StillSample(), StillSample(), StillSample(), StillSample()});
  // Cut inside the track count, a name length, a name, the frame count and the samples.
  for (size_t size : {size_t{4}, size_t{5}, size_t{7}, size_t{9}, size_t{13}, size_t{15}, size_t{16}, whole.size() - 1}) {
    Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
    ConversionResult known = Convert(cut);
    EXPECT_EQ(known.status, ConversionStatus::Failed) << size;
    EXPECT_EQ(Reason(known), "truncated file") << size;
    // Without a known size the reads themselves find the end.
    ConversionResult unknown = Convert(cut, -1);
    EXPECT_EQ(Reason(unknown), "truncated file") << size;
  }
  Bytes longer = whole;
  longer.push_back(0x55);
  EXPECT_EQ(Convert(longer).status, ConversionStatus::Converted) << "bytes after the samples are ignored";
}

TEST_F(Converter, HugeClaimedCountsAreRefusedBeforeAllocation) {
  // 65535 tracks of 2^31 - 1 frames in a file of a few bytes.
  Bytes source = MakeBytes({2, 0, 0, 0, 0xFF, 0xFF});
  for (int t = 0; t < 65535; ++t) source.insert(source.end(), {0, 0});
  source.insert(source.end(), {0xFF, 0xFF, 0xFF, 0x7F});
  EXPECT_EQ(Reason(Convert(source)), "truncated file");
  EXPECT_FALSE(table.values) << "nothing allocated for the claimed samples";
  // Should the size be claimed too, the allocation fails cleanly.
  EXPECT_EQ(Reason(Convert(source, int64_t{1} << 62)), "out of memory");
}

TEST_F(Converter, TranslationsThatNoShiftCanCarryAreRefused) {
  for (float t : {16384.0f, -16384.0f, 1e30f, Inf, -Inf}) {
    ConversionResult r = Convert(BuildVersion2({"a"}, 2, {StillSample(1.0f), StillSample(0.0f, 0.0f, t)}));
    EXPECT_EQ(r.status, ConversionStatus::Failed) << t;
    EXPECT_EQ(Reason(r), "translation out of range") << t;
    EXPECT_EQ(out.buffer.size(), 4u + 2 + 2 + 1 + 4) << "nothing encoded after the header";
  }
  ConversionResult r = Convert(BuildVersion2({"a"}, 1, {StillSample(16383.99f)}));
  EXPECT_EQ(r.status, ConversionStatus::Converted);
  EXPECT_EQ(table.shift.shift, 1);
}

TEST_F(Converter, RotationFailureComesFirstAndHasNoReason) {
  // The out-of-range translation is read before the bad rotation, but the
  // range is only judged once every sample has passed its test.
  ConversionResult r = Convert(BuildVersion2({"a"}, 2, {StillSample(20000.0f), Sample(0, 0, 0, 0)}));
  EXPECT_EQ(r.status, ConversionStatus::Failed);
  EXPECT_EQ(r.failure, Failure::UnusableRotation);
  EXPECT_EQ(FailureText(r.failure), nullptr) << "no reason line";
}

TEST_F(Converter, NanTranslationCountsForNothing) {
  ConversionResult r = Convert(BuildVersion2({"a"}, 1, {StillSample(Nan, 3.5f, -Nan)}));
  ASSERT_EQ(r.status, ConversionStatus::Converted);
  EXPECT_EQ(table.shift.shift, 13) << "the shift comes from 3.5 alone";
  // Channels 4 and 6 hold the NaN, which quantizes to 0; 3.5 x 8191 = 28668.5.
  std::string hex = Hex(out.buffer);
  EXPECT_EQ(hex.substr(hex.size() - 3 * 18 + 1), "02 00 01 02 00 00 02 00 01 02 FC 6F 02 00 01 02 00 00");
}

// A track in which nothing compresses: every channel alternates between two values.
Bytes Uncompressible(int32_t frames) {
  std::vector<RawSample> samples;
  for (int32_t f = 0; f < frames; ++f) {
    int r = f % 2 ? 1002 : 1000;
    samples.push_back(Sample(r, r, r, r, f % 2 ? 0.5f : 0.0f, f % 2 ? 0.0f : 0.5f, f % 2 ? 0.25f : 0.0f));
  }
  return BuildVersion2({"long"}, frames, samples);
}

TEST_F(Converter, TrackOverSixteenBitWordsIsRefused) {
  // 9287 frames take 9287 + 75 words per channel, 65534 in all: the largest that fits.
  ConversionResult fits = Convert(Uncompressible(9287));
  ASSERT_EQ(fits.status, ConversionStatus::Converted) << Reason(fits);
  EXPECT_EQ(LoadU16(out.buffer.data() + 4 + 2 + 2 + 4 + 4 + 1), 65534) << "track count word";
  EXPECT_EQ(fits.statistics.compressedIntervals, 0);
  ConversionResult tooLong = Convert(Uncompressible(9288));
  EXPECT_EQ(tooLong.status, ConversionStatus::Failed);
  EXPECT_EQ(Reason(tooLong), "track too long");
}

}  // namespace

#if !defined(NDEBUG) || defined(ZOR_CHECKED_STATES)
// What commits, prints or acts on "temp.zor" runs on the walk's thread, the
// one that made the run's state: called from any other, it stops the
// process before it acts, naming the call.
struct OffTheWalkCase {
  const char* what;
  void (*call)(ConversionRun& run);
  const char* message;
};

TEST(WalkThreadDeathTest, WhatCommitsPrintsOrTouchesTheTemporaryFileStopsOffTheWalksThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const OffTheWalkCase cases[] = {
      {"a commit", [](ConversionRun& run) { CommitAll(run.queue); }, "CommitAll off the walk's thread"},
      {"a progress line",
       [](ConversionRun& run) {
         // Held behind a waiting file, so that the walk's own call prints nothing here.
         run.queue.held.resize(1);
         PrintProgress(run.queue, "d/a.zor");
       },
       "a progress or reason line off the walk's thread"},
      {"temp.zor", [](ConversionRun& run) { KeepTemporaryFile(run.temp); }, "KeepTemporaryFile off the walk's thread"},
  };
  for (const OffTheWalkCase& c : cases) {
    // A dry run's "temp.zor" and an empty queue: on the walk's thread each
    // call does nothing that a test would see.
    DrySink sink;
    ConversionRun run;
    run.sink = run.temp.sink = run.queue.sink = &sink;
    c.call(run);
    EXPECT_DEATH(
        {
          std::thread other([&] { c.call(run); });
          other.join();
        },
        c.message)
        << c.what;
  }
}
#endif
