// The converter with sample limits of the caller's choosing, so that the
// fault tests take a clip of a few megabytes the way that the converter
// takes one of more than its budget (a group of tracks at a time) without
// files of hundreds of megabytes: the same banner, walk, conversion, threads
// (ZOR_THREADS), failures and report as ZorConverter; only the limits differ.
//
//     ZorConvertWithLimits BUDGET CACHED [path]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "convert/format/ProgramNames.h"
#include "convert/run/TreeWalk.h"
#include "driver/Report.h"
#include "platform/Platform.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: ZorConvertWithLimits BUDGET CACHED [path]\n");
    return 2;
  }
  SampleLimits limits;
  limits.budgetBytes = std::strtoull(argv[1], nullptr, 10);
  limits.cachedBytes = std::strtoull(argv[2], nullptr, 10);
  std::printf("%s\n", Banner);
  std::fflush(stdout);
  const std::string prefix = argc >= 4 ? StartPrefix(argv[3], true) : StartPrefix(std::string(), false);
  ReportWriteLimitsAsErrors();
  const RunOutcome outcome = ConvertTree(prefix, limits);
  if (!outcome.stopped) PrintReport(outcome.statistics);
  return 1;
}
