// A smooth, deterministic moving clip in version 2, for trying out ZorInspect
// and for the plot in the documentation.
#pragma once

#include <cstdint>
#include <vector>

// Two tracks, "root" and "arm", 240 frames: the arm holds still, turns
// smoothly and holds again, while the root walks and bobs.
std::vector<uint8_t> ExampleClip();
