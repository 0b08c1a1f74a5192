// The plain twin of SearchKernelsSse2.h; included by SearchKernels.h.
#pragma once

#include <cstdint>

#include "convert/search/SearchRuleOut.h"

inline bool NoRunCanStartAtFourPlain(const float* values, float tolerance) {
  bool all = true;
  for (int32_t k = 0; k < 4; ++k) all &= NoRunCanStart(values + k * DataBatchLength, tolerance);
  return all;
}
