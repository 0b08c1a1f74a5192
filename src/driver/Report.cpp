#include "driver/Report.h"

#include <cstdio>
#include <cstring>

#include "convert/RunStatistics.h"

std::string FormatFloat(float value) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
  // Some C runtimes write three exponent digits; keep two where two suffice.
  char* exponent = std::strchr(text, 'e');
  if (exponent && (exponent[1] == '+' || exponent[1] == '-')) {
    char* digits = exponent + 2;
    size_t count = std::strlen(digits);
    while (count > 2 && digits[0] == '0') {
      std::memmove(digits, digits + 1, count);
      --count;
    }
  }
  return text;
}

std::string ReportText() {
  const RunStatistics& s = Statistics;
  if (s.dataIntervals == 0 || s.compressedIntervals == 0) return std::string();
  std::string text = "\n";
  text += "Max trans for \"" + s.maxValueFile + "\" =" + FormatFloat(s.maxValue) + "\n";
  text += "Min trans for \"" + s.minValueFile + "\" =" + FormatFloat(s.minValue) + "\n";
  auto line = [&text](const char* label, long long value) {
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, "%-52s%lld\n", label, value);
    text += buffer;
  };
  line("Number of compressed intervals =", s.compressedIntervals);
  line("Number of data intervals =", s.dataIntervals);
  // The total and the averages are signed 32-bit arithmetic, as counted.
  line("Total number of intervals =",
       static_cast<int32_t>(static_cast<uint32_t>(s.compressedIntervals) + static_cast<uint32_t>(s.dataIntervals)));
  line("Average number of frames in a compressed interval =", s.compressedFrames / s.compressedIntervals);
  line("Average number of frames in a data interval =", s.dataFrames / s.dataIntervals);
  line("Max number of frames in a compressed interval =", s.maxCompressedFrames);
  line("Max number of frames in a data interval =", s.maxDataFrames);
  return text;
}

void PrintReport() {
  std::string text = ReportText();
  // One line at a time, each flushed.
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::fwrite(text.data() + start, 1, end + 1 - start, stdout);
    std::fflush(stdout);
    start = end + 1;
  }
}
