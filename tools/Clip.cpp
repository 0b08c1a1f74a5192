/*
 * Lays a clip out as one block of bytes for WriteOutputFile and does the quaternion arithmetic
 * behind its samples. ImportBvh multiplies one AxisAngle per rotation channel into a running
 * product, then calls Normalized, NearestTo and StoreRotation in that order. Normalizing comes
 * first because StoreRotation clamps each component on its own, which would distort a longer
 * quaternion.
 */
#include "Clip.h"

#include <cmath>

std::vector<uint8_t> ClipBytes(const Clip& clip) {
  std::vector<uint8_t> bytes;
  // Ten fixed bytes: version (4), track count (2) and frame count (4).
  size_t size = 10 + clip.samples.size() * RawSampleBytes;
  for (const std::string& name : clip.names) size += 2 + name.size();
  bytes.reserve(size);
  uint8_t word[4];
  StoreU32(word, static_cast<uint32_t>(Version2));
  bytes.insert(bytes.end(), word, word + 4);
  StoreU16(word, static_cast<uint16_t>(clip.names.size()));
  bytes.insert(bytes.end(), word, word + 2);
  for (const std::string& name : clip.names) {
    StoreU16(word, static_cast<uint16_t>(name.size()));
    bytes.insert(bytes.end(), word, word + 2);
    bytes.insert(bytes.end(), name.begin(), name.end());
  }
  StoreU32(word, static_cast<uint32_t>(clip.frameCount));
  bytes.insert(bytes.end(), word, word + 4);
  uint8_t raw[RawSampleBytes];
  for (const RawSample& sample : clip.samples) {
    EncodeRawSample(sample, raw);
    bytes.insert(bytes.end(), raw, raw + RawSampleBytes);
  }
  return bytes;
}

OutputStatus WriteClip(const std::string& path, const Clip& clip, bool replace, std::string& error) {
  const std::vector<uint8_t> bytes = ClipBytes(clip);
  return WriteOutputFile(path, bytes.data(), bytes.size(), replace, error);
}

// Order matters: the product turns by b first, then by a, about fixed axes.
Quaternion Multiply(const Quaternion& a, const Quaternion& b) {
  Quaternion r;
  r.w = a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z;
  r.x = a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y;
  r.y = a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x;
  r.z = a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w;
  return r;
}

Quaternion AxisAngle(double ax, double ay, double az, double angle) {
  double length = std::sqrt(ax * ax + ay * ay + az * az);
  Quaternion q;
  if (length == 0.0) return q;
  // Dividing by length makes the result unit: 90 degrees about (0, 0, 2) gives z = w = 0.7071.
  double s = std::sin(angle * 0.5) / length;
  q.x = ax * s;
  q.y = ay * s;
  q.z = az * s;
  q.w = std::cos(angle * 0.5);
  return q;
}

Quaternion Normalized(const Quaternion& q) {
  double length = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
  if (length == 0.0) return Quaternion();
  return {q.x / length, q.y / length, q.z / length, q.w / length};
}

Quaternion NearestTo(const Quaternion& q, const Quaternion& previous) {
  double dot = q.x * previous.x + q.y * previous.y + q.z * previous.z + q.w * previous.w;
  // Against the identity, dot is just q.w, so a first frame gets a non-negative real part.
  if (dot >= 0.0) return q;
  return {-q.x, -q.y, -q.z, -q.w};
}

namespace {
int16_t ScaledComponent(double value) {
  long scaled = std::lround(value * 32767.0);
  // Rounding error can push a component past 1; 32768 would not fit int16_t.
  if (scaled > 32767) scaled = 32767;
  if (scaled < -32767) scaled = -32767;
  return static_cast<int16_t>(scaled);
}
}  // namespace

void StoreRotation(const Quaternion& q, RawSample& sample) {
  sample.rotation[0] = ScaledComponent(q.x);
  sample.rotation[1] = ScaledComponent(q.y);
  sample.rotation[2] = ScaledComponent(q.z);
  sample.rotation[3] = ScaledComponent(q.w);
}
