#include "driver/CommandLine.h"

#include <cstdio>
#include <cstdlib>

#include "convert/run/TreeWalk.h"
#include "convert/samples/WorkerPool.h"
#include "driver/Report.h"
#include "platform/Platform.h"

namespace {

void WriteLine(const char* text) {
  std::printf("%s\n", text);
  // Flushed line by line, so that the banner shows before a long walk even through a pipe.
  std::fflush(stdout);
}

}  // namespace

bool IsHelpOption(const char* argument) {
  static const char* const HelpOptions[] = {"-h", "/h", "-?", "/?"};
  for (const char* option : HelpOptions) {
    if (CompareNoCase(argument, option) == 0) return true;
  }
  return false;
}

int RunConverter(int argc, const char* const* argv) {
  WriteLine(Banner);
  if (argc >= 2 && IsHelpOption(argv[1])) {
    WriteLine("");
    WriteLine("Converting from data format version 2 to 3 (compressed)");
    WriteLine("");
    WriteLine("ZorConverter [path]");
    return 1;
  }
  std::string prefix = argc >= 2 ? StartPrefix(argv[1], true) : StartPrefix(std::string(), false);
  // Once for the run: a write past a file size limit must fail, not end the process.
  ReportWriteLimitsAsErrors();
  const char* threads = std::getenv("ZOR_THREADS");
  if (const char* problem = ThreadsSettingProblem(threads))
    std::fprintf(stderr, "ZorConverter: ZOR_THREADS=%s: %s; the run uses %u threads\n", threads, problem,
                 ConversionThreads());
  const RunOutcome outcome = ConvertTree(prefix);
  // A run that stopped has said why, and "convert error" is its last line: no report.
  if (!outcome.stopped) PrintReport(outcome.statistics);
  // The exit status is 1 on every path, a stop's included.
  return 1;
}
