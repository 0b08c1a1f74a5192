// The commands over two trees that write data or a page: --json
// --compare-trees and --report.
#include <ctime>
#include <filesystem>
#include <ostream>

#include "convert/format/ProgramNames.h"
#include "inspect/Text.h"
#include "inspect/TreeCheck.h"
#include "platform/OutputFile.h"

int JsonCompareTrees(const std::string& originalDirectory, const std::string& convertedDirectory, std::ostream& out,
                     std::ostream& err) {
  TreeCheck check;
  if (!CheckTreesOrSay(originalDirectory, convertedDirectory, check, err)) return 2;
  out << TreeJson(check);
  return TreeExitStatus(check);
}

std::string ReportPathProblem(const std::string& path) {
  // A slip in the order of the arguments must not overwrite a data file, nor
  // anything else that is not a report of this program's.
  if (MatchesDataFilePattern(path)) return path + ": a report is never written to a name that matches *.zor";
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
  if (std::filesystem::is_symlink(status)) return path + " is a link: it is left as it is";
  if (std::filesystem::exists(status) && (!std::filesystem::is_regular_file(status) || !IsOwnReport(path)))
    return path + " exists and is not a report that ZorInspect wrote: it is left as it is";
  return "";
}

int WriteTreeReport(const std::string& path, const std::string& originalDirectory,
                    const std::string& convertedDirectory, const ReportOptions& options, std::ostream& out,
                    std::ostream& err) {
  TreeCheck check;
  if (!CheckTreesOrSay(originalDirectory, convertedDirectory, check, err)) return 2;
  const std::string page = TreeReportHtml(check, options);
  // A name found free is taken only while it still is; an old report is
  // replaced as a name, so that what was put there since is never written through.
  std::error_code error;
  const bool replace = std::filesystem::exists(std::filesystem::symlink_status(path, error));
  std::string problem;
  const OutputStatus status = WriteOutputFile(path, page.data(), page.size(), replace, problem);
  // Taken since the look before the check: the name is left to whoever took it.
  if (status == OutputStatus::Exists)
    return SayUsageError(err, path + " exists and is not a report that ZorInspect wrote: it is left as it is");
  if (status != OutputStatus::Written) {
    SayFailure(err, path + ": " + problem);
    return 1;
  }
  out << path << ": " << VerdictWord(check) << ": " << VerdictReason(check) << "\n";
  return TreeExitStatus(check);
}

std::string TodayText() {
  const std::time_t now = std::time(nullptr);
  const std::tm* utc = std::gmtime(&now);
  if (!utc) return "";
  return FormatText("%04d-%02d-%02d", utc->tm_year + 1900, utc->tm_mon + 1, utc->tm_mday);
}
