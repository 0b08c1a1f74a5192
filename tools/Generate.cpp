/*
 * Builds synthetic clips from a seed and a clip number. MakeClip seeds one Draw, picks the track
 * and frame counts, names the tracks, sizes the samples and then lets FillTrack write one column
 * per track. All randomness comes from that one Draw in sequence, so adding, removing or moving a
 * draw changes the values drawn after it. FillTrack takes the track count from the names, so these
 * must be complete before it runs.
 */
#include "Generate.h"

#include <cmath>
#include <random>

namespace {

constexpr double Pi = 3.14159265358979323846;
// Draws that do not depend on the standard library's distributions.
struct Draw {
  std::mt19937 engine;
  explicit Draw(std::seed_seq& seeds) : engine(seeds) {}
  // Dividing a 32-bit draw by 2^32 gives at least 0 and less than 1.
  double Unit() { return engine() / 4294967296.0; }
  double Between(double low, double high) { return low + (high - low) * Unit(); }
  int32_t Range(int32_t low, int32_t high) {
    // Both ends are included, and low must not exceed high. For 8 to 60 there are 53 values: a
    // draw of 100 leaves 47 and gives 55.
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

  // The parameters below are drawn even for a still track, which then leaves most of them without
  // effect.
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
    // Divided by the frame count so that the drift over the whole clip stays within 0.3 of reach:
    // with reach 40 and 100 frames it is at most 0.12 a frame. The test avoids dividing by zero in
    // an empty clip.
    drift[i] = draw.Between(-reach, reach) * 0.3 / (frames > 1 ? frames : 1);
    sway[i] = draw.Between(0.0, reach * 0.15);
    swayPeriod[i] = draw.Between(60.0, 1200.0);
  }
  double noise = reach * draw.Between(2e-5, 2e-3);

  // Starting from base keeps the first frame on the same side as the rotation the track swings
  // around.
  Quaternion previous = base;
  for (int32_t f = 0; f < frames; ++f) {
    RawSample& sample = clip.samples[static_cast<size_t>(f) * tracks + track];
    double t = f;
    Quaternion rotation = base;
    if (rotationMotion != Motion::Still) {
      double angle = swing * std::sin(2.0 * Pi * t / period + phase);
      // A different period from the swing's makes the axis wander, so the motion does not simply
      // repeat with each swing.
      double tilt = wobble * std::sin(2.0 * Pi * t / (period * 1.7) + 2.0 * phase);
      rotation = Multiply(base, AxisAngle(axis[0] + tilt, axis[1], axis[2] - tilt, angle));
    }
    rotation = NearestTo(Normalized(rotation), previous);
    previous = rotation;
    StoreRotation(rotation, sample);
    if (rotationMotion == Motion::Noisy) {
      for (int c = 0; c < 4; ++c) {
        // Jitter is added to the stored integers, after previous was set, so it never influences
        // the choice of side. The sum can leave the 16-bit range and is limited before the cast.
        double raw = sample.rotation[c] + std::round(draw.Between(-jitter, jitter));
        sample.rotation[c] = static_cast<int16_t>(raw > 32767 ? 32767 : raw < -32767 ? -32767 : raw);
      }
    }
    for (int i = 0; i < 3; ++i) {
      // A still track keeps this offset in every frame. For a moving one, the phase below is
      // shifted by i radians so that the three axes do not sway in step.
      double value = offset[i];
      if (translationMotion != Motion::Still)
        value += drift[i] * t + sway[i] * std::sin(2.0 * Pi * t / swayPeriod[i] + phase + i);
      if (translationMotion == Motion::Noisy) value += draw.Between(-noise, noise);
      // Offset, drift, sway and noise add up to at most 0.5 + 0.3 + 0.15 + 0.002 = 0.952 of reach,
      // so this limit takes effect only if those shares are raised.
      if (value > reach) value = reach;
      if (value < -reach) value = -reach;
      sample.translation[i] = static_cast<float>(value);
    }
  }
}

}  // namespace

Clip MakeClip(const ClipShape& shape, uint32_t index) {
  std::seed_seq seeds{shape.seed, index, 0x5A4F52u};
  Draw draw(seeds);
  Clip clip;
  int32_t tracks = draw.Range(shape.minTracks, shape.maxTracks);
  clip.frameCount = draw.Range(shape.minFrames, shape.maxFrames);
  for (int32_t t = 0; t < tracks; ++t) {
    // Names repeat after 30 tracks with a number that keeps them distinct: track 5 is "Head" and
    // track 65 is "Head_2".
    std::string name = JointNames[t % JointNameCount];
    if (t >= JointNameCount) name += "_" + std::to_string(t / JointNameCount);
    clip.names.push_back(name);
  }
  clip.samples.resize(static_cast<size_t>(clip.frameCount) * static_cast<size_t>(tracks));
  // Clips of different scenes keep their translations at different sizes,
  // and so get different translation shifts.
  static const double Reaches[] = {0.9, 3.5, 40.0, 250.0, 1800.0};
  // The bounds are the first and last index of Reaches and must follow its length. All tracks of a
  // clip share the one reach.
  double reach = Reaches[draw.Range(0, 4)];
  for (int32_t t = 0; t < tracks; ++t) FillTrack(draw, clip, t, reach);
  return clip;
}

