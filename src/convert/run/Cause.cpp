/*
 * Turns file faults into single lines of text, told at once through the run's sink or kept until
 * the run stops. CauseLine puts the path before what CauseText builds; both give an empty string
 * where there is no fault, and TellCause and NoteCause take that as nothing to tell. Kept lines
 * gather in one process-wide list, which TellCausesOfStop prints to standard error.
 */
#include "convert/run/Cause.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "convert/run/TemporaryFile.h"

namespace {

std::vector<std::pair<std::string, std::string>>& NotedCauses() {
  static std::vector<std::pair<std::string, std::string>> causes;
  return causes;
}

}  // namespace

std::string CauseText(const FileFault& fault) {
  if (!HasFault(fault)) return std::string();
  const std::string reason = FaultReason(fault);
  return fault.step + (reason.empty() ? "" : ": " + reason);
}

std::string CauseLine(const std::string& path, const FileFault& fault) {
  if (!HasFault(fault)) return std::string();
  return "ZorConverter: " + path + ": " + CauseText(fault);
}

void TellCause(RunSink& sink, const std::string& path, const FileFault& fault, const char* note) {
  const std::string line = CauseLine(path, fault);
  if (line.empty()) return;
  sink.Tell(line + (note ? "; " : "") + (note ? note : "") + "\n");
}

void TellHandleWaitOnce(RunSink& sink, const std::string& path, const FileFault& fault) {
  static bool told = false;
  // The flag is set only once there is a fault to tell, so a call without one doesn't use up the
  // single telling.
  if (told || !HasFault(fault)) return;
  told = true;
  TellCause(sink, path, fault,
            "no file handle left: the converted files that wait go in place first, and it is tried again (told once)");
}

void NoteCause(const std::string& path, const FileFault& fault) {
  const std::string line = CauseLine(path, fault);
  if (line.empty()) return;
  // A file converted again into temp.zor may meet the same fault again.
  for (const auto& noted : NotedCauses())
    if (noted.second == line) return;
  NotedCauses().emplace_back(path, line);
}

void TellCausesOfStop(const std::string& stopPath) {
  // Lines noted under TempFileName are printed whatever the stop path is, in the order they were
  // noted.
  for (const auto& [path, line] : NotedCauses())
    if (path == stopPath || path == TempFileName) std::fprintf(stderr, "%s\n", line.c_str());
}
