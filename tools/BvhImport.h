// Reading a BVH motion-capture recording into a version-2 clip: one track
// per joint, named after it, with the joint's local rotation and translation.
#pragma once

#include <string>

#include "Clip.h"

struct BvhImport {
  Clip clip;
  std::string error;  // empty on success
};

// translationScale multiplies every offset and position, for recordings whose
// units would put translations beyond what version 3 carries.
BvhImport ImportBvh(const std::string& text, double translationScale = 1.0);
