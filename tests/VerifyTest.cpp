// Reading a conversion back: the verification passes exactly the outputs
// whose every value lies within its bound, and catches any changed word.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "convert/run/FileConverter.h"
#include "convert/samples/SampleMemory.h"
#include "convert/samples/SampleRules.h"
#include "convert/samples/Verification.h"
#include "convert/search/Emission.h"
#include "support/Fixtures.h"

namespace {

// One channel of a version-3 track, as a single interval over all frames.
struct ChannelWords {
  bool compressed = false;
  std::vector<int16_t> words;  // one per frame, or the one compressed value
};

void PutU16(Bytes& bytes, uint16_t value) {
  bytes.push_back(static_cast<uint8_t>(value));
  bytes.push_back(static_cast<uint8_t>(value >> 8));
}

Bytes BuildVersion3(int32_t frames, uint8_t shift, const std::vector<ChannelWords>& channels) {
  Bytes bytes;
  for (int b : {3, 0, 0, 0, 1, 0, 1, 0, int{'a'}}) bytes.push_back(static_cast<uint8_t>(b));
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(frames) >> (8 * i)));
  bytes.push_back(shift);
  uint32_t trackWords = 0;
  for (const ChannelWords& channel : channels) trackWords += 1 + static_cast<uint32_t>(channel.words.size());
  PutU16(bytes, static_cast<uint16_t>(trackWords));
  for (const ChannelWords& channel : channels) {
    const uint8_t words = static_cast<uint8_t>(channel.words.size() + 1);
    PutU16(bytes, words);
    PutU16(bytes, PackIntervalHeader({static_cast<uint8_t>(frames), channel.compressed, words}));
    for (int16_t word : channel.words) PutU16(bytes, static_cast<uint16_t>(word));
  }
  return bytes;
}

SampleTable TableOf(int32_t frames, uint8_t shift, const std::vector<float>& values) {
  SampleTable table;
  table.trackCount = 1;
  table.frameCount = frames;
  EXPECT_TRUE(ReserveSamples(table, values.size()));
  std::copy(values.begin(), values.end(), table.values.get());
  table.shift.shift = shift;
  table.shift.scale = static_cast<float>((1 << shift) - 1);
  table.tolerance = ComputeTolerance(shift);
  return table;
}

bool Verifies(const Bytes& bytes, const SampleTable& table) {
  InputStream in;
  AttachInputBytes(in, bytes.data(), bytes.size());
  DecodeError error;
  return VerifyConversion(in, table.View(), error);
}

TEST(Verification, AgreesWithTheExactBoundOnEveryValue) {
  // Random channels with values placed around their bounds: the verdict must
  // be the exact per-value test's, for every tolerance class.
  std::mt19937 random(2026);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  int passed = 0, failed = 0;
  for (int round = 0; round < 3000; ++round) {
    const uint8_t shifts[] = {15, 12, 6, 5, 4, 3, 2, 1};
    const uint8_t shift = shifts[random() % 8];
    const float translationScale = static_cast<float>((1 << shift) - 1);
    const float tolerance = ComputeTolerance(shift);
    const int32_t frames = 1 + static_cast<int32_t>(random() % 125);
    // Half the rounds hold only values a conversion could give.
    const bool faulty = random() % 2 == 0;
    std::vector<ChannelWords> channels(ChannelsPerTrack);
    std::vector<float> values(ChannelsPerTrack * static_cast<size_t>(frames));
    bool expected = true;
    for (int c = 0; c < ChannelsPerTrack; ++c) {
      const float scale = c < RotationChannels ? RotationScale : translationScale;
      const double range = c < RotationChannels ? 1.0 : std::ldexp(1.0, 15 - shift) * 0.99;
      float* channel = values.data() + static_cast<size_t>(c) * frames;
      ChannelWords& words = channels[c];
      words.compressed = random() % 2 == 0;
      const float mean = static_cast<float>(unit(random) * range);
      const int16_t meanWord = QuantizeValue(mean, scale);
      if (words.compressed) words.words.push_back(meanWord);
      for (int32_t f = 0; f < frames; ++f) {
        float value;
        if (words.compressed) {
          // Within the band, now and then a little past it.
          value = static_cast<float>(mean + unit(random) * tolerance * 0.5 * (faulty && random() % 8 == 0 ? 1.3 : 1.0));
        } else {
          value = static_cast<float>(unit(random) * range);
        }
        if (faulty && random() % 500 == 0) value = std::numeric_limits<float>::quiet_NaN();
        channel[f] = value;
        int16_t word = words.compressed ? meanWord : QuantizeValue(value, scale);
        if (!words.compressed) {
          // Mostly right, sometimes one or two steps off.
          const int offsets[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, -1, 2};
          if (faulty) word = static_cast<int16_t>(word + offsets[random() % 16]);
          words.words.push_back(word);
        }
        expected = expected && DecodedWithinBound(word, scale, tolerance, value);
      }
    }
    const bool verified = Verifies(BuildVersion3(frames, shift, channels), TableOf(frames, shift, values));
    ASSERT_EQ(verified, expected) << "round " << round << ", shift " << int{shift} << ", " << frames << " frames";
    (expected ? passed : failed) += 1;
  }
  // Both verdicts must be common for the comparison to mean anything.
  EXPECT_GT(passed, 300);
  EXPECT_GT(failed, 300);
}

TEST(Verification, AnyChangedWordAfterTheHeaderFails) {
  // A real conversion, with moving and still channels and a NaN.
  std::vector<RawSample> samples;
  for (int f = 0; f < 40; ++f) {
    RawSample sample = Sample(1000 + 37 * f, -2000 + f * f, 50, 30000 - 11 * f, 0.25f * std::sin(0.3f * f),
                              f < 20 ? 1.5f : 1.75f, f == 7 ? std::numeric_limits<float>::quiet_NaN() : 0.0f);
    samples.push_back(sample);
  }
  const Bytes source = BuildVersion2({"bone"}, 40, samples);
  InputStream in;
  AttachInputBytes(in, source.data(), source.size());
  OutputStream out;
  SampleTable table;
  ASSERT_EQ(ConvertStream(in, static_cast<int64_t>(source.size()), out, table).status, ConversionStatus::Converted);
  const Bytes converted = out.buffer;
  ASSERT_TRUE(Verifies(converted, table));
  // Header: version, track count, one name of 4 bytes, frame count; then the shift byte.
  const size_t shiftAt = 4 + 2 + 2 + 4 + 4;
  for (int delta : {3, -3}) {
    Bytes changed = converted;
    changed[shiftAt] = static_cast<uint8_t>(changed[shiftAt] + delta);
    EXPECT_FALSE(Verifies(changed, table)) << "shift byte " << delta;
    for (size_t at = shiftAt + 1; at + 1 < converted.size(); at += 2) {
      changed = converted;
      uint16_t word = static_cast<uint16_t>(LoadU16(&changed[at]) + delta);
      StoreU16(&changed[at], word);
      EXPECT_FALSE(Verifies(changed, table)) << "word at " << at << " changed by " << delta;
    }
  }
  Bytes longer = converted;
  longer.push_back(0);
  EXPECT_FALSE(Verifies(longer, table)) << "a byte after the last track block";
}

}  // namespace
