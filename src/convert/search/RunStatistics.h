// The counts and extremes of the intervals written: one job's (a channel
// block, a group of tracks, a file), merged in walk order into the run's.
#pragma once

#include <cstdint>
#include <string>

// What one job's intervals hold. A job starts from zeros, as the run does,
// so that merging jobs one after the other gives what counting them all in
// that order gives.
struct IntervalStatistics {
  float maxValue = 0.0f;
  float minValue = 0.0f;
  int32_t compressedIntervals = 0;
  int32_t dataIntervals = 0;
  int32_t compressedFrames = 0;
  int32_t dataFrames = 0;
  int32_t maxCompressedFrames = 0;
  int32_t maxDataFrames = 0;
};

// The run-wide totals that the report prints, with the files that hold the extremes.
struct RunStatistics : IntervalStatistics {
  std::string maxValueFile;
  std::string minValueFile;
};

// Strict comparisons: an equal value keeps the earlier one, a NaN changes
// nothing. Inline, since every data value passes through it.
inline void RecordExtremes(IntervalStatistics& statistics, float value) {
  if (value > statistics.maxValue) statistics.maxValue = value;
  if (value < statistics.minValue) statistics.minValue = value;
}

// later's intervals counted after into's.
void MergeStatistics(IntervalStatistics& into, const IntervalStatistics& later);
// A file's intervals counted after the run's so far; an extreme it raises names path.
void MergeStatistics(RunStatistics& run, const IntervalStatistics& file, const std::string& path);
// A file's largest and least values against the run's, by the same strict
// comparisons: an extreme it raises names path.
void RecordFileExtremes(RunStatistics& run, float largest, float least, const std::string& path);
