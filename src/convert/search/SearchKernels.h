// The choice of the rule-out test's four-position form: SSE2 or the plain
// twin (the test itself is in SearchRuleOut.h).
#pragma once

#include <cmath>
#include <cstdint>

#include "convert/search/SearchRuleOut.h"
#include "convert/search/Sse2.h"

#include "convert/search/SearchKernelsPlain.h"
#if ZOR_SSE2
#include "convert/search/SearchKernelsSse2.h"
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
