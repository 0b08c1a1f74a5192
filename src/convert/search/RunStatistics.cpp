#include "convert/search/RunStatistics.h"

namespace {

// Counts add as 32-bit words, so that the order of the additions never
// changes a total that passes the signed range.
int32_t Add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// The counts, the extremes aside.
void AddCounts(IntervalStatistics& into, const IntervalStatistics& later) {
  into.compressedIntervals = Add(into.compressedIntervals, later.compressedIntervals);
  into.dataIntervals = Add(into.dataIntervals, later.dataIntervals);
  into.compressedFrames = Add(into.compressedFrames, later.compressedFrames);
  into.dataFrames = Add(into.dataFrames, later.dataFrames);
  if (later.maxCompressedFrames > into.maxCompressedFrames) into.maxCompressedFrames = later.maxCompressedFrames;
  if (later.maxDataFrames > into.maxDataFrames) into.maxDataFrames = later.maxDataFrames;
}

}  // namespace

// A job's largest value is the first of its values above every earlier one
// of the job, and above 0; it raises the total exactly when some value of
// the job would have raised it counted one by one. The same for the least.
void MergeStatistics(IntervalStatistics& into, const IntervalStatistics& later) {
  AddCounts(into, later);
  RecordExtremes(into, later.maxValue);
  RecordExtremes(into, later.minValue);
}

void MergeStatistics(RunStatistics& run, const IntervalStatistics& file, const std::string& path) {
  AddCounts(run, file);
  RecordFileExtremes(run, file.maxValue, file.minValue, path);
}

void RecordFileExtremes(RunStatistics& run, float largest, float least, const std::string& path) {
  if (largest > run.maxValue) {
    run.maxValue = largest;
    run.maxValueFile = path;
  }
  if (least < run.minValue) {
    run.minValue = least;
    run.minValueFile = path;
  }
}
