// BvhToZor: turns a BVH motion-capture recording into a version-2 data file.
//
//   BvhToZor input.bvh output.zor [--scale S] [--force]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "BvhImport.h"
#include "Version.h"

namespace {
const char* const UsageText =
    "usage: BvhToZor input.bvh output.zor [--scale S] [--force]\n"
    "       BvhToZor --help | --version\n"
    "  Writes a version-2 data file with one track per joint, named after it: its\n"
    "  local rotation as a unit quaternion (x, y, z, w, times 32767) and its local\n"
    "  translation (offset plus position channels), times S (default 1).\n"
    "  An existing output.zor is left as it is unless --force is given.\n"
    "Exit status: 0 written, 1 a recording that can't be read or a file that\n"
    "can't be written, 2 a usage error or an output that exists.\n";

int Usage(const std::string& problem) { return UsageError("BvhToZor", problem); }

// The whole recording; false with what failed and why. Any file that reads
// will do (a pipe too): the parse checks what it holds.
bool ReadRecording(const std::string& path, std::string& text, std::string& failure) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    failure = "cannot open: " + LastErrorText();
    return false;
  }
  char chunk[65536];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, got);
  const bool ok = !std::ferror(file);
  if (!ok) failure = "cannot read: " + LastErrorText();
  std::fclose(file);
  return ok;
}

int Convert(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const int answered = AnswerHelpOrVersion("BvhToZor", argv[i], UsageText);
    if (answered >= 0) return answered;
  }
  std::vector<std::string> paths;
  double scale = 1.0;
  bool hasScale = false, force = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--force") {
      force = true;
    } else if (argument == "--scale") {
      char* end = nullptr;
      if (hasScale || i + 1 >= argc || !*argv[i + 1]) return Usage("--scale needs a number");
      scale = std::strtod(argv[++i], &end);
      if (!end || *end != '\0') return Usage("--scale needs a number");
      hasScale = true;
    } else if (argument.size() > 1 && argument[0] == '-') {
      return Usage("unknown option " + argument);
    } else {
      paths.push_back(argument);
    }
  }
  if (paths.size() != 2) return Usage("give the recording and the file to write");
  const std::string& input = paths[0];
  const std::string& output = paths[1];
  // A slip in the order of the arguments, or a second run, must not replace a clip.
  std::error_code error;
  if (!force && std::filesystem::exists(std::filesystem::symlink_status(output, error)))
    return Usage(output + " exists: it is left as it is (--force writes over it)");
  std::string text, failure;
  if (!ReadRecording(input, text, failure)) return FileError("BvhToZor", input, failure);
  BvhImport imported = ImportBvh(text, scale);
  if (!imported.error.empty()) {
    std::fprintf(stderr, "BvhToZor: %s: %s\n", input.c_str(), imported.error.c_str());
    return 1;
  }
  float largest = 0.0f;
  for (const RawSample& sample : imported.clip.samples)
    for (float t : sample.translation)
      if (std::fabs(t) > largest) largest = std::fabs(t);
  if (!(largest < 16384.0f))
    std::fprintf(stderr, "BvhToZor: warning: translations reach %g; the converter takes less than 16384 (see --scale)\n",
                 largest);
  std::string problem;
  const OutputStatus written = WriteClip(output, imported.clip, force, problem);
  // The check above only spares the reading; this is the one that holds.
  if (written == OutputStatus::Exists) return Usage(output + " exists: it is left as it is (--force writes over it)");
  if (written != OutputStatus::Written) return FileError("BvhToZor", output, problem);
  return WriteStandardOutput("BvhToZor",
                             output + ": " + std::to_string(imported.clip.names.size()) + " tracks, " +
                                 std::to_string(imported.clip.frameCount) + " frames\n",
                             0);
}

}  // namespace

int main(int argc, char** argv) {
  // The counts are checked before anything is kept; this is for a machine
  // that has less memory than a recording that passes them needs.
  try {
    return Convert(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "BvhToZor: out of memory\n");
    return 1;
  }
}
