// Run-wide totals gathered while the walk converts file after file.
#pragma once

#include <cstdint>
#include <string>

struct RunStatistics {
  float maxValue = 0.0f;
  float minValue = 0.0f;
  int32_t compressedIntervals = 0;
  int32_t dataIntervals = 0;
  int32_t compressedFrames = 0;
  int32_t dataFrames = 0;
  int32_t maxCompressedFrames = 0;
  int32_t maxDataFrames = 0;
  std::string currentFile;
  std::string maxValueFile;
  std::string minValueFile;
};

// The one instance; it lives from start to exit and is never reset.
extern RunStatistics Statistics;

// Strict comparisons: an equal value keeps the earlier file, a NaN changes nothing.
// Inline, since every data value passes through it.
inline void RecordExtremes(float value) {
  if (value > Statistics.maxValue) {
    Statistics.maxValue = value;
    Statistics.maxValueFile = Statistics.currentFile;
  }
  if (value < Statistics.minValue) {
    Statistics.minValue = value;
    Statistics.minValueFile = Statistics.currentFile;
  }
}
