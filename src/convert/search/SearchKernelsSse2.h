// NoRunCanStartAtFour on SSE2 registers, two positions at a time; included by
// SearchKernels.h where SSE2 is built. For a tolerance of 0 or more the exact
// limit is never below the quick one, so only it is tested, in the same
// double-precision operations as SpreadLimit. The gap of two values is their
// difference without its sign: NaN when either is NaN or both are the same
// infinity (which no limit rules out).
#pragma once

#include <cstdint>

#include "convert/search/SearchRuleOut.h"
#include "convert/search/Sse2.h"

inline bool NoRunCanStartAtFourSse2(const float* values, float tolerance) {
  const __m128d sign = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFF));
  const __m128d tol = _mm_set1_pd(tolerance);
  int all = 3;
  for (int pair = 0; pair < 2; ++pair) {
    const float* at = values + pair * 2 * DataBatchLength;
    // The first two values at each of two positions (loads of 8 bytes that need no alignment).
    auto firstTwo = [](const float* v) {
      return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v))));
    };
    const __m128d x = firstTwo(at), y = firstTwo(at + DataBatchLength);
    const __m128d a = _mm_unpacklo_pd(x, y), b = _mm_unpackhi_pd(x, y);
    const __m128d gap = _mm_and_pd(_mm_sub_pd(a, b), sign);
    const __m128d magnitude = _mm_max_pd(_mm_and_pd(a, sign), _mm_and_pd(b, sign));
    const __m128d limit = _mm_add_pd(
        _mm_add_pd(tol, _mm_mul_pd(_mm_add_pd(magnitude, tol), _mm_set1_pd(SpreadSlack))), _mm_set1_pd(SpreadFloor));
    const __m128d noRun = _mm_or_pd(_mm_cmpgt_pd(gap, limit), _mm_cmpunord_pd(a, b));
    all &= _mm_movemask_pd(noRun);
  }
  return all == 3;
}
