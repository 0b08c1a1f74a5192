// ZorInspect --compare-trees: a converted tree checked against a copy of it
// made before the conversion, file by file with the check of --compare.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>

#include "convert/TreeWalk.h"
#include "inspect/Inspect.h"
#include "inspect/Text.h"

namespace {

namespace fs = std::filesystem;

// The data files of a tree in the converter's order, by their paths
// relative to the tree; names that are directories are left out.
struct TreeFiles {
  std::vector<std::string> order;
  std::map<std::string, std::string> paths;  // relative path -> path as the walk builds it
};

TreeFiles ListTree(const std::string& directory) {
  const std::string prefix = StartPrefix(directory, true);
  TreeFiles files;
  // The converter's walk, naming its data files only.
  for (const DryRunEntry& entry : DryRunTree(prefix, SampleLimits(), true).entries) {
    if (entry.status != DryRunStatus::Named) continue;
    std::error_code error;
    if (fs::is_directory(entry.path, error)) continue;
    const std::string relative = entry.path.substr(prefix.size());
    if (files.paths.emplace(relative, entry.path).second) files.order.push_back(relative);
  }
  return files;
}

bool SameBytes(const std::string& a, const std::string& b) {
  std::ifstream first(a, std::ios::binary), second(b, std::ios::binary);
  if (!first || !second) return false;
  first.seekg(0, std::ios::end);
  second.seekg(0, std::ios::end);
  if (first.tellg() != second.tellg()) return false;
  first.seekg(0);
  second.seekg(0);
  std::istreambuf_iterator<char> end;
  return std::equal(std::istreambuf_iterator<char>(first), end, std::istreambuf_iterator<char>(second), end);
}

// "version N" of a data file, or what it is instead.
std::string VersionText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  uint8_t bytes[4];
  if (!file.read(reinterpret_cast<char*>(bytes), sizeof bytes)) return "not a data file: shorter than 4 bytes";
  return FormatText("version %d", static_cast<int32_t>(LoadU32(bytes)));
}

std::string ErrorText(const char* kind, const LargestError& largest) {
  if (largest.values == 0) return FormatText("%s: no values", kind);
  return FormatText("%s %.6g (bound %.6g)", kind, largest.error, largest.bound);
}

enum PairKind { Within, Beyond, NotConverted, Unusable, MissingOriginal, MissingConverted, PairKinds };

}  // namespace

int CompareTrees(const std::string& originalDirectory, const std::string& convertedDirectory, std::ostream& out,
                 std::ostream& err) {
  for (const std::string& directory : {originalDirectory, convertedDirectory}) {
    std::error_code error;
    if (!fs::is_directory(directory.empty() ? std::string("/") : directory, error)) {
      err << directory << ": not a directory\n";
      return 1;
    }
  }
  const TreeFiles original = ListTree(originalDirectory);
  const TreeFiles converted = ListTree(convertedDirectory);
  std::vector<std::string> order = original.order;
  for (const std::string& relative : converted.order)
    if (!original.paths.count(relative)) order.push_back(relative);

  uint64_t counts[PairKinds] = {};
  KeepTracks all;
  all.all = true;
  for (const std::string& relative : order) {
    auto left = original.paths.find(relative);
    auto right = converted.paths.find(relative);
    std::string line = relative + ": ";
    PairKind kind = Unusable;
    if (left == original.paths.end()) {
      kind = MissingOriginal;
      line += "missing from " + originalDirectory;
    } else if (right == converted.paths.end()) {
      kind = MissingConverted;
      line += "missing from " + convertedDirectory;
    } else {
      DataFile before, after;
      std::string message;
      Comparison comparison;
      if (SameBytes(left->second, right->second)) {
        kind = NotConverted;
        line += "not converted: the same bytes on both sides (" + VersionText(left->second) + ")";
      } else if (!LoadDataFile(left->second, all, before, message) ||
                 !LoadDataFile(right->second, all, after, message)) {
        line += "unreadable: " + message;
      } else if (before.header.version == after.header.version) {
        line += FormatText("version %d on both sides, and the bytes differ", before.header.version);
      } else if (!CompareFiles(before, after, comparison, message)) {
        line += message;
      } else {
        const uint64_t values = comparison.overall[0].values + comparison.overall[1].values;
        if (comparison.beyond == 0) {
          kind = Within;
          line += "within bounds";
        } else {
          kind = Beyond;
          const LargestError& first = comparison.firstBeyond;
          line += FormatText("beyond bounds: %llu of %llu values, the first at track %u channel %s frame %llu",
                             static_cast<unsigned long long>(comparison.beyond),
                             static_cast<unsigned long long>(values), first.track, ChannelName(first.channel),
                             static_cast<unsigned long long>(first.frame));
        }
        line += ", largest errors: " + ErrorText("rotation", comparison.overall[RotationKind]) + ", " +
                ErrorText("translation", comparison.overall[TranslationKind]);
      }
    }
    counts[kind] += 1;
    out << line << "\n";
    out.flush();
  }
  const uint64_t pairs = counts[Within] + counts[Beyond] + counts[NotConverted] + counts[Unusable];
  out << FormatText("\n%llu pair%s: %llu within bounds, %llu beyond bounds, %llu not converted",
                    static_cast<unsigned long long>(pairs), pairs == 1 ? "" : "s",
                    static_cast<unsigned long long>(counts[Within]), static_cast<unsigned long long>(counts[Beyond]),
                    static_cast<unsigned long long>(counts[NotConverted]));
  if (counts[Unusable] > 0)
    out << FormatText(", %llu unreadable or unlike", static_cast<unsigned long long>(counts[Unusable]));
  out << FormatText("; missing: %llu from %s, %llu from %s\n", static_cast<unsigned long long>(counts[MissingOriginal]),
                    originalDirectory.c_str(), static_cast<unsigned long long>(counts[MissingConverted]),
                    convertedDirectory.c_str());
  const bool clean = counts[Beyond] == 0 && counts[Unusable] == 0 && counts[MissingOriginal] == 0 &&
                     counts[MissingConverted] == 0;
  return clean ? 0 : 1;
}
