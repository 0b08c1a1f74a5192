/*
 * Turns the run-wide statistics into figures, and the figures into the text that is printed.
 * ReportFiguresOf derives the sum and the averages from the counters, and ReportText sets them out
 * line by line, using FormatFloat for the two values. The due flag from the first step guards the
 * divisions there and leaves the text empty in the second.
 */
#include "convert/run/Report.h"

#include <cstdio>
#include <cstring>

#include "convert/search/RunStatistics.h"

std::string FormatFloat(float value) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
  // Some C runtimes write three exponent digits; keep two where two suffice.
  char* exponent = std::strchr(text, 'e');
  if (exponent && (exponent[1] == '+' || exponent[1] == '-')) {
    char* digits = exponent + 2;
    size_t count = std::strlen(digits);
    // With "1e-007" the digits are "007": one move gives "07" and the loop ends. The count bytes
    // moved include the terminating null, so the text stays closed.
    while (count > 2 && digits[0] == '0') {
      std::memmove(digits, digits + 1, count);
      --count;
    }
  }
  return text;
}

ReportFigures ReportFiguresOf(const RunStatistics& s) {
  ReportFigures figures;
  figures.due = s.dataIntervals != 0 && s.compressedIntervals != 0;
  figures.maxValue = s.maxValue;
  figures.minValue = s.minValue;
  figures.maxValueFile = s.maxValueFile;
  figures.minValueFile = s.minValueFile;
  figures.compressedIntervals = s.compressedIntervals;
  figures.dataIntervals = s.dataIntervals;
  // Added as unsigned, where an overflow wraps instead of being undefined: 2147483647 + 1 comes
  // out as -2147483648.
  figures.totalIntervals =
      static_cast<int32_t>(static_cast<uint32_t>(s.compressedIntervals) + static_cast<uint32_t>(s.dataIntervals));
  if (figures.due) {
    // Both divisors are known to be nonzero here. The fraction is dropped: 7 frames in 2 intervals
    // give 3.
    figures.averageCompressedFrames = s.compressedFrames / s.compressedIntervals;
    figures.averageDataFrames = s.dataFrames / s.dataIntervals;
  }
  figures.maxCompressedFrames = s.maxCompressedFrames;
  figures.maxDataFrames = s.maxDataFrames;
  return figures;
}

std::string ReportText(const RunStatistics& statistics) { return ReportText(ReportFiguresOf(statistics)); }

std::string ReportText(const ReportFigures& f) {
  if (!f.due) return std::string();
  std::string text = "\n";
  text += "Max trans for \"" + f.maxValueFile + "\" =" + FormatFloat(f.maxValue) + "\n";
  text += "Min trans for \"" + f.minValueFile + "\" =" + FormatFloat(f.minValue) + "\n";
  // The longest label has 51 characters, so a field of 52 keeps a space after it and starts all
  // the numbers in one column.
  auto line = [&text](const char* label, long long value) {
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, "%-52s%lld\n", label, value);
    text += buffer;
  };
  line("Number of compressed intervals =", f.compressedIntervals);
  line("Number of data intervals =", f.dataIntervals);
  line("Total number of intervals =", f.totalIntervals);
  line("Average number of frames in a compressed interval =", f.averageCompressedFrames);
  line("Average number of frames in a data interval =", f.averageDataFrames);
  line("Max number of frames in a compressed interval =", f.maxCompressedFrames);
  line("Max number of frames in a data interval =", f.maxDataFrames);
  return text;
}
