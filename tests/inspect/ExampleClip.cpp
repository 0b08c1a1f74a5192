#include "ExampleClip.h"

#include <cmath>
#include <string>

#include "convert/format/Format.h"

namespace {

constexpr int Frames = 240;
constexpr double Pi = 3.14159265358979323846;

// 0 before start, 1 after end, an S-curve between.
double SmoothStep(double start, double end, double frame) {
  double u = (frame - start) / (end - start);
  if (u <= 0.0) return 0.0;
  if (u >= 1.0) return 1.0;
  return u * u * (3.0 - 2.0 * u);
}

int16_t RawRotation(double value) { return static_cast<int16_t>(std::lround(value * 32767.0)); }

// A turn about one axis as a unit quaternion x, y, z, w.
RawSample Turn(double angle, double axisX, double axisY, double axisZ, float t0, float t1, float t2) {
  RawSample sample;
  double s = std::sin(angle / 2);
  sample.rotation[0] = RawRotation(axisX * s);
  sample.rotation[1] = RawRotation(axisY * s);
  sample.rotation[2] = RawRotation(axisZ * s);
  sample.rotation[3] = RawRotation(std::cos(angle / 2));
  sample.translation[0] = t0;
  sample.translation[1] = t1;
  sample.translation[2] = t2;
  return sample;
}

void Put(std::vector<uint8_t>& bytes, const uint8_t* data, size_t size) { bytes.insert(bytes.end(), data, data + size); }

}  // namespace

std::vector<uint8_t> ExampleClip() {
  const std::string names[] = {"root", "arm"};
  std::vector<uint8_t> bytes;
  uint8_t word[4];
  StoreU32(word, Version2);
  Put(bytes, word, 4);
  StoreU16(word, 2);
  Put(bytes, word, 2);
  for (const std::string& name : names) {
    StoreU16(word, static_cast<uint16_t>(name.size()));
    Put(bytes, word, 2);
    Put(bytes, reinterpret_cast<const uint8_t*>(name.data()), name.size());
  }
  StoreU32(word, Frames);
  Put(bytes, word, 4);
  for (int f = 0; f < Frames; ++f) {
    double phase = 2 * Pi * f / 60.0;
    // The root walks forward at a steady pace, bobs and sways a little.
    RawSample root = Turn(0.05 * std::sin(phase / 2), 0.0, 1.0, 0.0, static_cast<float>(0.04 * f),
                          static_cast<float>(0.9 + 0.03 * std::cos(phase)), 0.0f);
    // The arm rests, swings up over frames 60 to 150, rests, and lowers a little at the end.
    double lift = SmoothStep(60, 150, f) - 0.4 * SmoothStep(190, 230, f);
    RawSample arm = Turn(1.3 * lift, 0.6, 0.0, 0.8, 0.25f, static_cast<float>(1.4 + 0.1 * lift), 0.0f);
    uint8_t raw[RawSampleBytes];
    EncodeRawSample(root, raw);
    Put(bytes, raw, sizeof raw);
    EncodeRawSample(arm, raw);
    Put(bytes, raw, sizeof raw);
  }
  return bytes;
}
