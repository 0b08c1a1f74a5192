// The report printed after a run: its figures and its text, built from the
// run-wide statistics. The converter prints it; ZorInspect --scan shows the
// one a run would print.
#pragma once

#include <cstdint>
#include <string>

#include "convert/search/RunStatistics.h"

// General notation with six significant digits, the exponent with at least
// two digits, the same text on every platform.
std::string FormatFloat(float value);

// The report's figures, as its lines give them.
struct ReportFigures {
  bool due = false;  // a report is printed only once both kinds of interval were written
  float maxValue = 0.0f;
  float minValue = 0.0f;
  std::string maxValueFile;
  std::string minValueFile;
  int32_t compressedIntervals = 0;
  int32_t dataIntervals = 0;
  // Signed 32-bit arithmetic, as counted.
  int32_t totalIntervals = 0;
  int32_t averageCompressedFrames = 0;
  int32_t averageDataFrames = 0;
  int32_t maxCompressedFrames = 0;
  int32_t maxDataFrames = 0;
};
ReportFigures ReportFiguresOf(const RunStatistics& statistics);
// The report text, or empty when no report is due.
std::string ReportText(const ReportFigures& figures);
std::string ReportText(const RunStatistics& statistics);
