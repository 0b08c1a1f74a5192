// The program's channel search against the plain step-by-step one, on one
// arbitrary channel: values, count, scale, tolerance and the data interval
// already pending all come from the bytes, and many values are steered onto
// the bounds of a band (or one step beside them), where the roundings that
// the fast search must reproduce lie. Both must write the same words, count
// the same words and leave the same statistics.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "convert/search/Emission.h"
#include "convert/search/RunStatistics.h"
#include "convert/search/Segmentation.h"
#include "testkit/LiteralSegmentation.h"

namespace {

// The bytes, read from the front; zeros once they run out.
struct ByteSource {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint8_t Byte() { return at < size ? data[at++] : 0; }
  uint32_t Word() {
    uint32_t w = 0;
    for (int i = 0; i < 4; ++i) w |= static_cast<uint32_t>(Byte()) << (8 * i);
    return w;
  }
  float Float() {
    uint32_t bits = Word();
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
  bool Empty() const { return at >= size; }
};

const float Infinity = std::numeric_limits<float>::infinity();
const float NotANumber = std::numeric_limits<float>::quiet_NaN();

float PickTolerance(ByteSource& bytes) {
  // The converter's tolerances, the edges of the type, and any float.
  static const float Tolerances[] = {1.0f / 32768.0f, 3.225806722184643e-05f, 6.666666740784422e-05f,
                                     1.4285715587902814e-04f, 3.333333588670939e-04f, 0.0010000000474974513f,
                                     0.0f, std::numeric_limits<float>::denorm_min(), 1.0f, Infinity, -0.001f,
                                     NotANumber};
  const uint8_t choice = bytes.Byte();
  const size_t count = sizeof Tolerances / sizeof Tolerances[0];
  return choice < 224 ? Tolerances[choice % count] : bytes.Float();
}

float PickScale(ByteSource& bytes) {
  const uint8_t choice = bytes.Byte();
  if (choice < 16) return static_cast<float>((1 << (choice % 15 + 1)) - 1);
  return choice < 250 ? 32767.0f : bytes.Float();
}

// A base value at one of the magnitudes channels live at, or any float.
float PickBase(ByteSource& bytes) {
  static const float Magnitudes[] = {0.0f, 1.0f, 0.25f, 40.0f, 8191.9f, 16383.0f, 1e-3f, 1e-20f, 3e-45f};
  const uint8_t choice = bytes.Byte();
  if (choice >= 240) return bytes.Float();
  const float sign = (choice & 1) ? -1.0f : 1.0f;
  return sign * Magnitudes[(choice >> 1) % 9] * (1.0f + static_cast<float>(bytes.Byte()) / 256.0f);
}

// The band that the plain search gives the run of values[from..to).
void BandOf(const std::vector<float>& values, size_t from, size_t to, float tolerance, float& low, float& high) {
  const float mean = static_cast<float>(ChannelMean(values.data() + from, static_cast<int32_t>(to - from)));
  const double half = tolerance * 0.5;
  low = static_cast<float>(mean - half);
  high = static_cast<float>(half + mean);
}

std::vector<float> MakeChannel(ByteSource& bytes, float tolerance) {
  const uint32_t count = (bytes.Byte() | (bytes.Byte() << 8)) % 700;
  std::vector<float> values;
  values.reserve(count);
  float base = PickBase(bytes);
  while (values.size() < count) {
    const uint8_t code = bytes.Byte();
    const size_t n = values.size();
    float v = base;
    switch (code & 7) {
      case 0: case 1: break;  // still
      case 2: {  // onto a bound of the band of the last few values, or one step beside it
        const size_t back = 1 + (code >> 3) % 30;
        if (n == 0) break;
        float low, high;
        BandOf(values, n > back ? n - back : 0, n, tolerance, low, high);
        v = (code & 8) ? high : low;
        if (code & 16) v = std::nextafter(v, (code & 32) ? Infinity : -Infinity);
        break;
      }
      case 3: v = base + tolerance * (static_cast<float>(code >> 3) / 16.0f - 1.0f); break;  // inside or just outside
      case 4: base = PickBase(bytes); v = base; break;  // a step
      case 5: v = std::nextafter(base, (code & 8) ? Infinity : -Infinity); break;
      case 6: v = (code & 8) ? NotANumber : (code & 16) ? -Infinity : Infinity; break;
      default: v = bytes.Float(); break;
    }
    // A run of the same value, as still channels have.
    const uint32_t repeat = (code >> 6) == 3 ? 1 + bytes.Byte() % 130 : 1;
    for (uint32_t i = 0; i < repeat && values.size() < count; ++i) values.push_back(v);
    if (bytes.Empty() && (code & 7) != 0) base = v;  // out of bytes: the rest stays still
  }
  return values;
}

struct Outcome {
  std::vector<uint8_t> bytes;
  ChannelWordCount words = 0;
  IntervalStatistics statistics;
};

// One channel, from the same state as the program starts a channel in, or
// after a data interval of pendingFrames frames.
Outcome Encode(const std::vector<float>& values, uint32_t pendingFrames, float scale, float tolerance, bool literal) {
  Emitter emitter;
  Outcome outcome;
  OutputStream out;  // in memory
  if (pendingFrames > 0) {
    const std::vector<float> before(pendingFrames, 0.5f);
    EmitDataValues(out, emitter, before.data(), static_cast<int32_t>(pendingFrames), outcome.words, scale);
  }
  const int32_t count = static_cast<int32_t>(values.size());
  if (literal) LiteralEncodeChannel(out, emitter, values.data(), count, outcome.words, scale, tolerance);
  else EncodeChannel(out, emitter, values.data(), count, outcome.words, scale, tolerance);
  FlushPendingInterval(out, emitter);
  outcome.bytes = out.buffer;
  outcome.statistics = emitter.statistics;
  return outcome;
}

bool SameFloat(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool SameStatistics(const IntervalStatistics& a, const IntervalStatistics& b) {
  return SameFloat(a.maxValue, b.maxValue) && SameFloat(a.minValue, b.minValue) &&
         a.compressedIntervals == b.compressedIntervals && a.dataIntervals == b.dataIntervals &&
         a.compressedFrames == b.compressedFrames && a.dataFrames == b.dataFrames &&
         a.maxCompressedFrames == b.maxCompressedFrames && a.maxDataFrames == b.maxDataFrames;
}

[[noreturn]] void Differ(const char* what, size_t count, float scale, float tolerance) {
  std::fprintf(stderr, "the fast search and the plain one differ in %s (%zu values, scale %.9g, tolerance %.9g)\n",
               what, count, scale, tolerance);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteSource bytes{data, size};
  const float tolerance = PickTolerance(bytes);
  const float scale = PickScale(bytes);
  const uint8_t pendingChoice = bytes.Byte();
  const uint32_t pendingFrames = pendingChoice < 128 ? 0 : 1 + pendingChoice % MaxDataFrames;
  const std::vector<float> values = MakeChannel(bytes, tolerance);

  // The decisions first: they name the position where the two part.
  const int32_t count = static_cast<int32_t>(values.size());
  const std::vector<ChannelSegment> fast = SegmentChannel(values.data(), count, tolerance, false);
  const std::vector<ChannelSegment> plain = SegmentChannel(values.data(), count, tolerance, true);
  for (size_t i = 0, position = 0; i < fast.size() || i < plain.size(); ++i) {
    if (i >= fast.size() || i >= plain.size() || fast[i].length != plain[i].length ||
        fast[i].compressed != plain[i].compressed || !SameFloat(fast[i].mean, plain[i].mean)) {
      std::fprintf(stderr, "decision %zu at frame %zu differs\n", i, position);
      Differ("their decisions", values.size(), scale, tolerance);
    }
    position += static_cast<size_t>(fast[i].length);
  }
  const Outcome fastOutcome = Encode(values, pendingFrames, scale, tolerance, false);
  const Outcome plainOutcome = Encode(values, pendingFrames, scale, tolerance, true);
  if (fastOutcome.bytes != plainOutcome.bytes) Differ("the words they write", values.size(), scale, tolerance);
  if (fastOutcome.words != plainOutcome.words) Differ("the words they count", values.size(), scale, tolerance);
  if (!SameStatistics(fastOutcome.statistics, plainOutcome.statistics))
    Differ("the statistics", values.size(), scale, tolerance);
  return 0;
}
