// ZorInspect --scan with sample limits of the caller's choosing, so that the
// tests take a small clip the ways that the converter takes a large one
// (held raw, or a group of tracks at a time) without files of hundreds of
// megabytes. Everything else is the program's own scan.
//
//     ZorScanWithLimits BUDGET CACHED [--json] DIR
#include <cstdlib>
#include <iostream>
#include <string>

#include "inspect/Inspect.h"

int main(int argc, char** argv) {
  const bool json = argc == 5 && std::string(argv[3]) == "--json";
  if (argc != (json ? 5 : 4)) {
    std::cerr << "usage: ZorScanWithLimits BUDGET CACHED [--json] DIR\n";
    return 2;
  }
  ScanOptions options;
  options.json = json;
  options.limits.budgetBytes = std::strtoull(argv[1], nullptr, 10);
  options.limits.cachedBytes = std::strtoull(argv[2], nullptr, 10);
  const int status = ScanTree(argv[argc - 1], true, options, std::cout, std::cerr);
  std::cout.flush();
  return std::cout ? status : 1;
}
