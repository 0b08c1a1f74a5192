#include "driver/Report.h"

#include <cstdio>

void PrintReport(const RunStatistics& statistics) {
  std::string text = ReportText(statistics);
  // One line at a time, each flushed.
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::fwrite(text.data() + start, 1, end + 1 - start, stdout);
    std::fflush(stdout);
    start = end + 1;
  }
}
