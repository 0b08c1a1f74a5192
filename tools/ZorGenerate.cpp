// ZorGenerate: writes a tree of realistic version-2 clips from a seed: many
// still tracks, smoothly moving rotations, drifting translations and a few
// noisy tracks. The same seed and options give the same bytes.
//
//   ZorGenerate --dir DIR [--seed N] [--files N] [--megabytes M]
//               [--tracks MIN[-MAX]] [--frames MIN[-MAX]]
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "Clip.h"

namespace {

constexpr double Pi = 3.14159265358979323846;
// Seven fully moving channels of this many frames still fit the 16-bit word
// counts of one version-3 track.
constexpr int32_t MaxFrames = 9000;

struct Options {
  std::string directory;
  uint32_t seed = 1;
  int64_t files = -1;      // -1: as many as the size asks for, or 20
  double megabytes = 0.0;  // 0: no size target
  int32_t minTracks = 8, maxTracks = 60;
  int32_t minFrames = 60, maxFrames = 2400;
};

// Draws that do not depend on the standard library's distributions.
struct Draw {
  std::mt19937 engine;
  explicit Draw(std::seed_seq& seeds) : engine(seeds) {}
  double Unit() { return engine() / 4294967296.0; }
  double Between(double low, double high) { return low + (high - low) * Unit(); }
  int32_t Range(int32_t low, int32_t high) {
    return low + static_cast<int32_t>(engine() % static_cast<uint32_t>(high - low + 1));
  }
  bool Chance(double p) { return Unit() < p; }
};

const char* const JointNames[] = {"Hips", "Spine", "Spine1", "Spine2", "Neck", "Head", "HeadEnd", "LeftShoulder",
                                  "LeftArm", "LeftForeArm", "LeftHand", "LeftThumb", "LeftIndex", "RightShoulder",
                                  "RightArm", "RightForeArm", "RightHand", "RightThumb", "RightIndex", "LeftUpLeg",
                                  "LeftLeg", "LeftFoot", "LeftToeBase", "RightUpLeg", "RightLeg", "RightFoot",
                                  "RightToeBase", "Prop", "Camera", "Root"};
constexpr int32_t JointNameCount = sizeof JointNames / sizeof JointNames[0];

enum class Motion { Still, Smooth, Noisy };

Motion PickMotion(Draw& draw, double stillShare, double noisyShare) {
  double p = draw.Unit();
  if (p < stillShare) return Motion::Still;
  if (p < stillShare + noisyShare) return Motion::Noisy;
  return Motion::Smooth;
}

Quaternion RandomRotation(Draw& draw) {
  return AxisAngle(draw.Between(-1, 1), draw.Between(-1, 1), draw.Between(-1, 1), draw.Between(-Pi, Pi));
}

// One track's samples, every frame, written into its column of the clip.
void FillTrack(Draw& draw, Clip& clip, int32_t track, double reach) {
  const size_t tracks = clip.names.size();
  const int32_t frames = clip.frameCount;
  Motion rotationMotion = PickMotion(draw, 0.5, 0.12);
  Motion translationMotion = PickMotion(draw, 0.65, 0.08);

  Quaternion base = Normalized(RandomRotation(draw));
  double axis[3] = {draw.Between(-1, 1), draw.Between(-1, 1), draw.Between(-1, 1)};
  double swing = draw.Between(0.05, 1.2);           // radians
  double period = draw.Between(40.0, 900.0);        // frames
  double phase = draw.Between(0.0, 2.0 * Pi);
  double wobble = draw.Between(0.0, 0.4);
  double jitter = draw.Between(2.0, 40.0);          // raw rotation units

  double offset[3], drift[3], sway[3], swayPeriod[3];
  for (int i = 0; i < 3; ++i) {
    offset[i] = draw.Between(-reach, reach) * 0.5;
    drift[i] = draw.Between(-reach, reach) * 0.3 / (frames > 1 ? frames : 1);
    sway[i] = draw.Between(0.0, reach * 0.15);
    swayPeriod[i] = draw.Between(60.0, 1200.0);
  }
  double noise = reach * draw.Between(2e-5, 2e-3);

  Quaternion previous = base;
  for (int32_t f = 0; f < frames; ++f) {
    RawSample& sample = clip.samples[static_cast<size_t>(f) * tracks + track];
    double t = f;
    Quaternion rotation = base;
    if (rotationMotion != Motion::Still) {
      double angle = swing * std::sin(2.0 * Pi * t / period + phase);
      double tilt = wobble * std::sin(2.0 * Pi * t / (period * 1.7) + 2.0 * phase);
      rotation = Multiply(base, AxisAngle(axis[0] + tilt, axis[1], axis[2] - tilt, angle));
    }
    rotation = NearestTo(Normalized(rotation), previous);
    previous = rotation;
    StoreRotation(rotation, sample);
    if (rotationMotion == Motion::Noisy) {
      for (int c = 0; c < 4; ++c) {
        double raw = sample.rotation[c] + std::round(draw.Between(-jitter, jitter));
        sample.rotation[c] = static_cast<int16_t>(raw > 32767 ? 32767 : raw < -32767 ? -32767 : raw);
      }
    }
    for (int i = 0; i < 3; ++i) {
      double value = offset[i];
      if (translationMotion != Motion::Still)
        value += drift[i] * t + sway[i] * std::sin(2.0 * Pi * t / swayPeriod[i] + phase + i);
      if (translationMotion == Motion::Noisy) value += draw.Between(-noise, noise);
      if (value > reach) value = reach;
      if (value < -reach) value = -reach;
      sample.translation[i] = static_cast<float>(value);
    }
  }
}

Clip MakeClip(const Options& options, uint32_t index) {
  std::seed_seq seeds{options.seed, index, 0x5A4F52u};
  Draw draw(seeds);
  Clip clip;
  int32_t tracks = draw.Range(options.minTracks, options.maxTracks);
  clip.frameCount = draw.Range(options.minFrames, options.maxFrames);
  for (int32_t t = 0; t < tracks; ++t) {
    std::string name = JointNames[t % JointNameCount];
    if (t >= JointNameCount) name += "_" + std::to_string(t / JointNameCount);
    clip.names.push_back(name);
  }
  clip.samples.resize(static_cast<size_t>(clip.frameCount) * static_cast<size_t>(tracks));
  // Clips of different scenes keep their translations at different sizes,
  // and so get different translation shifts.
  static const double Reaches[] = {0.9, 3.5, 40.0, 250.0, 1800.0};
  double reach = Reaches[draw.Range(0, 4)];
  for (int32_t t = 0; t < tracks; ++t) FillTrack(draw, clip, t, reach);
  return clip;
}

// Clips spread over a few levels of folders, as asset trees are.
std::filesystem::path ClipPath(const Options& options, uint32_t index) {
  std::filesystem::path path(options.directory);
  char part[32];
  std::snprintf(part, sizeof part, "set%02u", index / 16);
  path /= part;
  if (index % 3 == 1) {
    std::snprintf(part, sizeof part, "take%u", index % 4);
    path /= part;
  }
  std::snprintf(part, sizeof part, "clip%05u.zor", index);
  return path / part;
}

bool ParseRange(const char* text, int32_t& low, int32_t& high) {
  char* end = nullptr;
  long a = std::strtol(text, &end, 10);
  long b = a;
  if (end && *end == '-') b = std::strtol(end + 1, &end, 10);
  if (!end || *end != '\0' || a < 0 || b < a || b > 2147483647L) return false;
  low = static_cast<int32_t>(a);
  high = static_cast<int32_t>(b);
  return true;
}

int Usage() {
  std::fputs("usage: ZorGenerate --dir DIR [--seed N] [--files N] [--megabytes M]\n"
             "                   [--tracks MIN[-MAX]] [--frames MIN[-MAX]]\n"
             "  Writes version-2 clips under DIR: N files (default 20), or as many as make\n"
             "  M megabytes (2^20 bytes) when --megabytes is given. Defaults: tracks 8-60,\n"
             "  frames 60-2400 (at most 9000).\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    if (i + 1 >= argc) return Usage();
    const char* value = argv[++i];
    char* end = nullptr;
    if (option == "--dir") {
      options.directory = value;
    } else if (option == "--seed") {
      options.seed = static_cast<uint32_t>(std::strtoul(value, &end, 10));
      if (*end) return Usage();
    } else if (option == "--files") {
      options.files = std::strtoll(value, &end, 10);
      if (*end || options.files < 0) return Usage();
    } else if (option == "--megabytes") {
      options.megabytes = std::strtod(value, &end);
      if (*end || !(options.megabytes >= 0)) return Usage();
    } else if (option == "--tracks") {
      if (!ParseRange(value, options.minTracks, options.maxTracks) || options.maxTracks > 65535) return Usage();
    } else if (option == "--frames") {
      if (!ParseRange(value, options.minFrames, options.maxFrames) || options.maxFrames > MaxFrames) return Usage();
    } else {
      return Usage();
    }
  }
  if (options.directory.empty()) return Usage();
  int64_t limit = options.files >= 0 ? options.files : (options.megabytes > 0 ? INT64_MAX : 20);
  const double target = options.megabytes * 1048576.0;

  uint64_t total = 0;
  uint32_t written = 0;
  for (; written < limit && (options.megabytes <= 0 || total < target); ++written) {
    Clip clip = MakeClip(options, written);
    std::filesystem::path path = ClipPath(options, written);
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (!WriteClip(path.string(), clip)) {
      std::fprintf(stderr, "ZorGenerate: cannot write %s\n", path.string().c_str());
      return 1;
    }
    total += std::filesystem::file_size(path, error);
  }
  std::printf("%u files, %llu bytes under %s\n", written, static_cast<unsigned long long>(total),
              options.directory.c_str());
  return 0;
}
