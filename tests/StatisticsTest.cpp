#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "convert/search/RunStatistics.h"

namespace {

// Counting every interval and value of a run one by one, in walk order,
// each extreme naming the file being counted: what the jobs' merged records
// must equal.
struct OneByOne {
  RunStatistics run;
  std::string file;
  void Value(float value) {
    if (value > run.maxValue) {
      run.maxValue = value;
      run.maxValueFile = file;
    }
    if (value < run.minValue) {
      run.minValue = value;
      run.minValueFile = file;
    }
  }
};

// One interval of a job: a compressed run (one mean) or data values.
struct Interval {
  bool compressed = false;
  std::vector<float> values;
};

void Count(IntervalStatistics& job, const Interval& interval) {
  const int32_t frames = static_cast<int32_t>(interval.values.size());
  if (interval.compressed) {
    job.compressedIntervals += 1;
    job.compressedFrames += frames;
    if (frames > job.maxCompressedFrames) job.maxCompressedFrames = frames;
    RecordExtremes(job, interval.values[0]);
    return;
  }
  job.dataIntervals += 1;
  job.dataFrames += frames;
  if (frames > job.maxDataFrames) job.maxDataFrames = frames;
  for (float value : interval.values) RecordExtremes(job, value);
}

void CountOneByOne(OneByOne& reference, const Interval& interval) {
  const int32_t frames = static_cast<int32_t>(interval.values.size());
  RunStatistics& s = reference.run;
  if (interval.compressed) {
    s.compressedIntervals += 1;
    s.compressedFrames += frames;
    if (frames > s.maxCompressedFrames) s.maxCompressedFrames = frames;
    reference.Value(interval.values[0]);
    return;
  }
  s.dataIntervals += 1;
  s.dataFrames += frames;
  if (frames > s.maxDataFrames) s.maxDataFrames = frames;
  for (float value : interval.values) reference.Value(value);
}

void ExpectSame(const RunStatistics& merged, const RunStatistics& expected, const std::string& where) {
  EXPECT_EQ(merged.compressedIntervals, expected.compressedIntervals) << where;
  EXPECT_EQ(merged.dataIntervals, expected.dataIntervals) << where;
  EXPECT_EQ(merged.compressedFrames, expected.compressedFrames) << where;
  EXPECT_EQ(merged.dataFrames, expected.dataFrames) << where;
  EXPECT_EQ(merged.maxCompressedFrames, expected.maxCompressedFrames) << where;
  EXPECT_EQ(merged.maxDataFrames, expected.maxDataFrames) << where;
  EXPECT_EQ(std::signbit(merged.maxValue), std::signbit(expected.maxValue)) << where;
  EXPECT_EQ(merged.maxValue, expected.maxValue) << where;
  EXPECT_EQ(merged.minValue, expected.minValue) << where;
  EXPECT_EQ(std::signbit(merged.minValue), std::signbit(expected.minValue)) << where;
  EXPECT_EQ(merged.maxValueFile, expected.maxValueFile) << where;
  EXPECT_EQ(merged.minValueFile, expected.minValueFile) << where;
}

// Files of a few jobs each (channel blocks, groups of tracks), counted job
// by job and merged in order, against the one-by-one count. The values are
// drawn from a small set, so that ties across jobs and files are common,
// with NaN and negative zero among them.
TEST(Statistics, JobsMergedInOrderEqualCountingOneByOne) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float pool[] = {0.0f, -0.0f, nan, 0.5f, -0.5f, 1.0f, -1.0f, 2.0f, -2.0f, 1e-30f, -1e-30f};
  std::mt19937 random(2026);
  for (int trial = 0; trial < 200; ++trial) {
    OneByOne reference;
    RunStatistics merged;
    const int files = 1 + static_cast<int>(random() % 6);
    for (int f = 0; f < files; ++f) {
      const std::string path = "dir/" + std::to_string(f) + ".zor";
      reference.file = path;
      IntervalStatistics file;
      const int jobs = static_cast<int>(random() % 4);  // a file may write no interval
      for (int j = 0; j < jobs; ++j) {
        IntervalStatistics job;
        const int intervals = static_cast<int>(random() % 5);
        for (int i = 0; i < intervals; ++i) {
          Interval interval;
          interval.compressed = random() % 2 == 0;
          const size_t frames = interval.compressed ? 6 + random() % 121 : 1 + random() % 125;
          // A run's frames all hold its mean.
          const float first = pool[random() % (sizeof pool / sizeof pool[0])];
          for (size_t k = 0; k < frames; ++k)
            interval.values.push_back(interval.compressed || k == 0 ? first : pool[random() % (sizeof pool / sizeof pool[0])]);
          Count(job, interval);
          CountOneByOne(reference, interval);
        }
        MergeStatistics(file, job);
      }
      MergeStatistics(merged, file, path);
    }
    ExpectSame(merged, reference.run, "trial " + std::to_string(trial));
    if (HasFailure()) break;
  }
}

// The cases where the order decides which file is named, spelled out.
TEST(Statistics, TiesKeepTheEarlierFile) {
  struct Case {
    const char* what;
    float first, second;
    const char* maxFile;
    const char* minFile;
  };
  const Case cases[] = {
      {"an equal largest value keeps the first file", 2.0f, 2.0f, "a.zor", ""},
      {"a larger value in the second names it", 1.0f, 2.0f, "b.zor", ""},
      {"negative zero is not below 0", -0.0f, -0.0f, "", ""},
      {"an equal least value keeps the first file", -3.0f, -3.0f, "", "a.zor"},
      {"a NaN changes nothing", 1.0f, std::numeric_limits<float>::quiet_NaN(), "a.zor", ""},
  };
  for (const Case& c : cases) {
    RunStatistics run;
    IntervalStatistics a, b;
    RecordExtremes(a, c.first);
    RecordExtremes(b, c.second);
    MergeStatistics(run, a, "a.zor");
    MergeStatistics(run, b, "b.zor");
    EXPECT_EQ(run.maxValueFile, c.maxFile) << c.what;
    EXPECT_EQ(run.minValueFile, c.minFile) << c.what;
  }
}

// Totals past the signed range wrap as 32-bit words, whatever the grouping.
TEST(Statistics, CountsAddAsWords) {
  IntervalStatistics big;
  big.dataFrames = std::numeric_limits<int32_t>::max();
  IntervalStatistics one;
  one.dataFrames = 1;
  RunStatistics run;
  MergeStatistics(run, big, "a.zor");
  MergeStatistics(run, one, "b.zor");
  EXPECT_EQ(run.dataFrames, std::numeric_limits<int32_t>::min());
  MergeStatistics(big, one);
  EXPECT_EQ(big.dataFrames, std::numeric_limits<int32_t>::min());
}

}  // namespace
