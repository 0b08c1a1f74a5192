// The rule-out test of the channel search (Segmentation.cpp states and proves
// it), and the choice of its four-position form: SSE2 or the plain twin.
#pragma once

#include <cmath>
#include <cstdint>

#include "convert/Segmentation.h"
#include "convert/Sse2.h"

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

#include "convert/SearchKernelsPlain.h"
#if ZOR_SSE2
#include "convert/SearchKernelsSse2.h"
#endif

// NoRunCanStart at the positions 0, 5, 10 and 15, for a tolerance of 0 or
// more: true when it holds at all four. values must hold at least 17.
inline bool NoRunCanStartAtFour(const float* values, float tolerance) {
#if ZOR_SSE2
  return NoRunCanStartAtFourSse2(values, tolerance);
#else
  return NoRunCanStartAtFourPlain(values, tolerance);
#endif
}
