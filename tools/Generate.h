// Seeded, realistic version-2 clips: many still tracks, smoothly moving
// rotations, drifting translations and a few noisy tracks.
#pragma once

#include <cstdint>

#include "Clip.h"

// Seven fully moving channels of this many frames still fit the 16-bit word
// counts of one version-3 track.
constexpr int32_t MaxGeneratedFrames = 9000;

struct ClipShape {
  uint32_t seed = 1;
  int32_t minTracks = 8, maxTracks = 60;
  int32_t minFrames = 60, maxFrames = 2400;
};

// Clip number index of the seed: the same arguments give the same clip.
Clip MakeClip(const ClipShape& shape, uint32_t index);
