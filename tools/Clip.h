// Version-2 clips as the helper tools build them: names, frame count and
// frame-major samples, plus the rotation arithmetic the tools share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "convert/format/Format.h"
#include "platform/OutputFile.h"

struct Clip {
  std::vector<std::string> names;  // one per track
  int32_t frameCount = 0;
  std::vector<RawSample> samples;  // frame-major: frame 0's tracks, then frame 1's
};

// The whole version-2 file, written as WriteOutputFile writes: a new file
// where the name is free, or with replace in place of what holds the name.
OutputStatus WriteClip(const std::string& path, const Clip& clip, bool replace, std::string& error);
std::vector<uint8_t> ClipBytes(const Clip& clip);

// A rotation as x, y, z, w (the real part last), the order version 2 stores.
struct Quaternion {
  double x = 0.0, y = 0.0, z = 0.0, w = 1.0;
};

Quaternion Multiply(const Quaternion& a, const Quaternion& b);
// axis need not be of unit length; angle in radians.
Quaternion AxisAngle(double ax, double ay, double az, double angle);
Quaternion Normalized(const Quaternion& q);
// The same rotation on the side of previous (q and -q rotate alike), so a
// moving rotation gives smooth channels instead of sign flips.
Quaternion NearestTo(const Quaternion& q, const Quaternion& previous);
// Each component times 32767, rounded to nearest, kept within +-32767.
void StoreRotation(const Quaternion& q, RawSample& sample);
