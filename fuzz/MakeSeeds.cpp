// Writes the seed corpus of the fuzzers: a few small version-2 files that
// reach every part of the conversion, and their version-3 forms.
//   ZorFuzzSeeds <corpus directory>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>

#include "testkit/DataFiles.h"

namespace fs = std::filesystem;

namespace {

// Samples go frame by frame, tracks together, in stretches of 40 frames that are still and moving
// by turns. With 150 frames, 0 to 39 and 80 to 119 hold still, so both kinds of interval have
// something to work on.
std::vector<RawSample> Moving(int tracks, int frames, float reach) {
  std::vector<RawSample> samples;
  for (int f = 0; f < frames; ++f)
    for (int t = 0; t < tracks; ++t) {
      bool still = (f / 40) % 2 == 0;
      double a = still ? 0.3 : std::sin(f * 0.2 + t);
      // The reach scales the first translation value: 40 gives a steady 12 in the still stretches
      // and up to 40 either way in the others.
      samples.push_back(Sample(static_cast<int>(9000 * a), 100 * t, still ? 0 : f * 50, 30000,
                               static_cast<float>(reach * a), 1.5f, still ? 0.0f : f * 0.01f));
    }
  return samples;
}

// An empty result stands for a source that didn't convert, and main writes no version-3 seed for
// it.
Bytes Convert(const Bytes& source) {
  Bytes converted;
  return ConvertBytes(source, converted).status == ConversionStatus::Converted ? converted : Bytes();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ZorFuzzSeeds <corpus directory>\n");
    return 2;
  }
  fs::path root = argv[1];
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Seed {
    const char* name;
    Bytes bytes;
  };
  // The order matters: the last write in main picks "moving" by its index, 3.
  const Seed sources[] = {
      {"no-tracks", BuildVersion2({}, 0, {})},
      {"no-frames", BuildVersion2({"root", ""}, 0, {})},
      {"still", BuildVersion2({"hip"}, 12, std::vector<RawSample>(12, StillSample(0.25f, 0, 0)))},
      {"moving", BuildVersion2({"hip", "knee"}, 150, Moving(2, 150, 40.0f))},
      {"wide", BuildVersion2({"far"}, 100, Moving(1, 100, 9000.0f))},
      {"nan", BuildVersion2({"n"}, 8, std::vector<RawSample>(8, StillSample(nan, 1.0f, -1.0f)))},
      {"bad-rotation", BuildVersion2({"r"}, 2, {StillSample(), Sample(0, 0, 0, 0)})},
      {"out-of-range", BuildVersion2({"o"}, 1, {StillSample(20000.0f)})},
      {"truncated", Bytes(BuildVersion2({"t"}, 3, std::vector<RawSample>(2, StillSample())))},
  };
  fs::create_directories(root / "FuzzConvert");
  fs::create_directories(root / "FuzzDecode");
  for (const Seed& seed : sources) {
    // Sources that fail to convert are written as well, so the fuzzer also starts from the failing
    // paths.
    WriteFileBytes(root / "FuzzConvert" / (std::string(seed.name) + ".v2"), seed.bytes);
    Bytes converted = Convert(seed.bytes);
    if (!converted.empty()) WriteFileBytes(root / "FuzzDecode" / (std::string(seed.name) + ".v3"), converted);
  }
  // The decoder's fuzzer has a branch for version 2 too, which the converted seeds alone would not
  // reach.
  WriteFileBytes(root / "FuzzDecode" / "moving.v2", sources[3].bytes);
  return 0;
}
