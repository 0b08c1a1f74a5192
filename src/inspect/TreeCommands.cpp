// --json --compare-trees: the check of two trees as data.
#include <ostream>

#include "inspect/TreeCheck.h"

int JsonCompareTrees(const std::string& originalDirectory, const std::string& convertedDirectory, std::ostream& out,
                     std::ostream& err) {
  TreeCheck check;
  std::string problem;
  if (!CheckTrees(originalDirectory, convertedDirectory, false, check, problem)) {
    err << "ZorInspect: " << problem << "\n";
    return 2;
  }
  out << TreeJson(check);
  return TreeExitStatus(check);
}
