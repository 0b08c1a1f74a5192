// The rule-out test of the channel search (Segmentation.cpp states and proves
// it): the widest spread any passing band can hold, and the test of a
// position's first two values against it. SearchKernels.h picks the form
// that tests four positions at once.
#pragma once

#include <cmath>
#include <cstdint>

#include "convert/search/Segmentation.h"

// Room in SpreadLimit for the roundings of a band's bounds to single
// precision (relative and subnormal) and of the limit itself.
constexpr double SpreadSlack = 0x1p-20;
constexpr double SpreadFloor = 0x1p-140;
// The widest spread that the band of any candidate holding values of at
// most magnitude can contain, for a tolerance of 0 or more.
inline double SpreadLimit(double tolerance, double magnitude) {
  return tolerance + (magnitude + tolerance) * SpreadSlack + SpreadFloor;
}

// A spread within it needs no exact limit. A negative or NaN tolerance gets
// no limit: the band tests decide alone.
inline double QuickLimit(float tolerance) { return tolerance >= 0.0f ? static_cast<double>(tolerance) : HUGE_VAL; }

// No candidate at values can pass: its first two values, which every
// candidate holds, spread too wide, or one is NaN. Tested before anything
// else, as most positions of a moving channel end here.
inline bool NoRunCanStart(const float* values, float tolerance) {
  const double a = values[0], b = values[1];
  const double gap = a < b ? b - a : a - b;  // NaN when either is NaN
  if (gap > QuickLimit(tolerance)) {
    // Neither is NaN here.
    double magnitude = std::fabs(a) > std::fabs(b) ? std::fabs(a) : std::fabs(b);
    return gap > SpreadLimit(tolerance, magnitude);
  }
  return a != a || b != b;
}
