// BvhToZor: turns a BVH motion-capture recording into a version-2 data file.
//
//   BvhToZor input.bvh output.zor [--scale S]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "BvhImport.h"
#include "Version.h"

namespace {
const char* const UsageText =
    "usage: BvhToZor input.bvh output.zor [--scale S]\n"
    "       BvhToZor --help | --version\n"
    "  Writes a version-2 data file with one track per joint, named after it: its\n"
    "  local rotation as a unit quaternion (x, y, z, w, times 32767) and its local\n"
    "  translation (offset plus position channels), times S (default 1).\n"
    "Exit status: 0 written, 1 a recording that can't be read or a file that\n"
    "can't be written, 2 a usage error.\n";

int Usage(const std::string& problem) { return UsageError("BvhToZor", problem, UsageText); }
}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (AnswersHelpOrVersion("BvhToZor", argv[i], UsageText)) return 0;
  }
  if (argc != 3 && argc != 5) return Usage("give the recording and the file to write");
  double scale = 1.0;
  if (argc == 5) {
    if (std::string(argv[3]) != "--scale") return Usage(std::string("unknown option ") + argv[3]);
    char* end = nullptr;
    scale = std::strtod(argv[4], &end);
    if (!*argv[4] || !end || *end != '\0') return Usage("--scale needs a number");
  }
  std::ifstream file(argv[1], std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "BvhToZor: cannot read %s\n", argv[1]);
    return 1;
  }
  std::stringstream text;
  text << file.rdbuf();
  BvhImport imported = ImportBvh(text.str(), scale);
  if (!imported.error.empty()) {
    std::fprintf(stderr, "BvhToZor: %s: %s\n", argv[1], imported.error.c_str());
    return 1;
  }
  float largest = 0.0f;
  for (const RawSample& sample : imported.clip.samples)
    for (float t : sample.translation)
      if (std::fabs(t) > largest) largest = std::fabs(t);
  if (!(largest < 16384.0f))
    std::fprintf(stderr, "BvhToZor: warning: translations reach %g; the converter takes less than 16384 (see --scale)\n",
                 largest);
  if (!WriteClip(argv[2], imported.clip)) {
    std::fprintf(stderr, "BvhToZor: cannot write %s\n", argv[2]);
    return 1;
  }
  std::printf("%s: %s tracks, %d frames\n", argv[2], std::to_string(imported.clip.names.size()).c_str(),
              imported.clip.frameCount);
  return 0;
}
