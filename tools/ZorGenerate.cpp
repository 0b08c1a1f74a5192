// ZorGenerate: writes a tree of realistic version-2 clips from a seed: many
// still tracks, smoothly moving rotations, drifting translations and a few
// noisy tracks. The same seed and options give the same bytes.
//
//   ZorGenerate --dir DIR [--seed N] [--files N] [--megabytes M]
//               [--tracks MIN[-MAX]] [--frames MIN[-MAX]] [--force]
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "Generate.h"
#include "Version.h"

namespace {

struct Options {
  std::string directory;
  // When both a file count and a size are given, whichever is reached first ends the set.
  int64_t files = -1;      // -1: as many as the size asks for, or 20
  double megabytes = 0.0;  // 0: no size target
  ClipShape shape;
  bool force = false;
};

// Clips spread over a few levels of folders, as asset trees are.
std::filesystem::path ClipPath(const Options& options, uint32_t index) {
  // The path depends on nothing but the directory and the index, and the index in the file name
  // keeps paths distinct. Index 17 gives set01/clip00017.zor; index 19 gives
  // set01/take3/clip00019.zor, as 19 % 3 is 1 and 19 % 4 is 3.
  std::filesystem::path path(options.directory);
  char part[32];
  std::snprintf(part, sizeof part, "set%02u", index / 16);
  path /= part;
  if (index % 3 == 1) {
    std::snprintf(part, sizeof part, "take%u", index % 4);
    path /= part;
  }
  std::snprintf(part, sizeof part, "clip%05u.zor", index);
  return path / part;
}

// Bounds that keep a run's plan and each clip in memory: every path is
// listed before the first file is written, and a clip is made whole.
constexpr int64_t MaxFiles = 100000;
constexpr int64_t MaxClipSamples = int64_t(1) << 26;  // tracks x frames: a 1.3 GiB file

// The bytes of the largest clip of the shape: names of at most 24 bytes.
double LargestClipBytes(const ClipShape& shape) {
  return 14.0 + 26.0 * shape.maxTracks + static_cast<double>(shape.maxTracks) * shape.maxFrames * RawSampleBytes;
}

bool ParseRange(const char* text, int32_t& low, int32_t& high) {
  char* end = nullptr;
  long a = std::strtol(text, &end, 10);
  // A single number stands for both ends: "60" gives 60 to 60, and "8-60" moves b to 60. "60-8" is
  // refused because b is below a, and low and high then keep their old values.
  long b = a;
  if (end && *end == '-') b = std::strtol(end + 1, &end, 10);
  if (!end || *end != '\0' || a < 0 || b < a || b > 2147483647L) return false;
  low = static_cast<int32_t>(a);
  high = static_cast<int32_t>(b);
  return true;
}

const char* const UsageText =
    "usage: ZorGenerate --dir DIR [--seed N] [--files N] [--megabytes M]\n"
    "                   [--tracks MIN[-MAX]] [--frames MIN[-MAX]] [--force]\n"
    "       ZorGenerate --help | --version\n"
    "  Writes version-2 clips under DIR: N files (default 20), or as many as make\n"
    "  M megabytes (2^20 bytes) when --megabytes is given, at most 100000 files.\n"
    "  Defaults: seed 1, tracks 8-60, frames 60-2400 (at most 9000; tracks times\n"
    "  frames at most 67108864). The same seed and options give\n"
    "  the same bytes. Nothing is written when one of the files exists, unless\n"
    "  --force is given.\n"
    "Exit status: 0 written, 1 a file that can't be written, 2 a usage error or a\n"
    "file that exists.\n";

int Usage(const std::string& problem) { return UsageError("ZorGenerate", problem); }

// Makes directory and whatever is missing above it; false with the one
// that could not be made (the topmost that is missing, as "mkdir -p" names
// it) and why.
bool MakeDirectories(const std::filesystem::path& directory, std::string& failed, std::string& why) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (!error) return true;
  why = error.message();
  std::filesystem::path missing = directory;
  for (std::filesystem::path up = directory.parent_path(); !up.empty() && up != missing; up = up.parent_path()) {
    std::error_code ignored;
    if (std::filesystem::exists(std::filesystem::status(up, ignored))) break;
    missing = up;
  }
  failed = missing.string();
  return false;
}

int Generate(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    const int answered = AnswerHelpOrVersion("ZorGenerate", option, UsageText);
    if (answered >= 0) return answered;
    if (option == "--force") {
      options.force = true;
      continue;
    }
    if (option != "--dir" && option != "--seed" && option != "--files" && option != "--megabytes" &&
        option != "--tracks" && option != "--frames")
      return Usage("unknown option " + option);
    if (i + 1 >= argc) return Usage(option + " needs a value");
    const char* value = argv[++i];
    char* end = nullptr;
    if (option == "--dir") {
      options.directory = value;
    } else if (option == "--seed") {
      options.shape.seed = static_cast<uint32_t>(std::strtoul(value, &end, 10));
      if (!*value || *end) return Usage("--seed needs a whole number");
    } else if (option == "--files") {
      options.files = std::strtoll(value, &end, 10);
      if (!*value || *end || options.files < 0 || options.files > MaxFiles)
        return Usage("--files needs a whole number from 0 to " + std::to_string(MaxFiles));
    } else if (option == "--megabytes") {
      options.megabytes = std::strtod(value, &end);
      if (!*value || *end || !(options.megabytes >= 0)) return Usage("--megabytes needs a number, 0 or more");
    } else if (option == "--tracks") {
      if (!ParseRange(value, options.shape.minTracks, options.shape.maxTracks) || options.shape.maxTracks > 65535)
        return Usage("--tracks needs MIN or MIN-MAX, at most 65535");
    } else if (option == "--frames") {
      if (!ParseRange(value, options.shape.minFrames, options.shape.maxFrames) ||
          options.shape.maxFrames > MaxGeneratedFrames)
        return Usage("--frames needs MIN or MIN-MAX, at most 9000");
    }
  }
  if (options.directory.empty()) return Usage("--dir is missing");
  if (static_cast<int64_t>(options.shape.maxTracks) * options.shape.maxFrames > MaxClipSamples)
    return Usage("--tracks MAX times --frames MAX is at most " + std::to_string(MaxClipSamples) + " samples a clip");
  int64_t limit = options.files >= 0 ? options.files : (options.megabytes > 0 ? MaxFiles : 20);
  const double target = options.megabytes * 1048576.0;
  if (options.megabytes > 0 && target > static_cast<double>(limit) * LargestClipBytes(options.shape))
    return Usage("--megabytes asks for more than " + std::to_string(limit) + " files of this shape can hold");

  // Every name first, so that a second run into the same folder writes
  // nothing rather than half a tree over the first.
  std::vector<std::filesystem::path> paths;
  uint64_t planned = 0;
  for (uint32_t index = 0; index < limit && (options.megabytes <= 0 || planned < target); ++index) {
    if (options.megabytes > 0) planned += ClipBytes(MakeClip(options.shape, index)).size();
    paths.push_back(ClipPath(options, index));
  }
  if (options.megabytes > 0 && planned < target)
    return Usage("--megabytes needs more than " + std::to_string(limit) + " files of this shape");
  if (!options.force) {
    for (const std::filesystem::path& path : paths) {
      std::error_code error;
      if (std::filesystem::exists(std::filesystem::symlink_status(path, error)))
        return Usage(path.string() + " exists: nothing is written (--force writes over it)");
    }
  }

  uint64_t total = 0;
  uint32_t written = 0;
  for (; written < paths.size(); ++written) {
    Clip clip = MakeClip(options.shape, written);
    const std::filesystem::path& path = paths[written];
    std::string failed, problem;
    if (!MakeDirectories(path.parent_path(), failed, problem))
      return FileError("ZorGenerate", failed, "cannot create the directory: " + problem);
    const OutputStatus status = WriteClip(path.string(), clip, options.force, problem);
    // Taken since the look above: the name is left to whoever took it.
    if (status == OutputStatus::Exists)
      return Usage(path.string() + " exists: it is left as it is (--force writes over it)");
    if (status != OutputStatus::Written) return FileError("ZorGenerate", path.string(), problem);
    std::error_code error;
    total += std::filesystem::file_size(path, error);
  }
  return WriteStandardOutput("ZorGenerate",
                             std::to_string(written) + " files, " + std::to_string(total) + " bytes under " +
                                 options.directory + "\n",
                             0);
}

}  // namespace

int main(int argc, char** argv) {
  // The bounds above keep a run within memory; this is for a machine that
  // has less than a clip within them needs.
  try {
    return Generate(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "ZorGenerate: out of memory\n");
    return 1;
  }
}
