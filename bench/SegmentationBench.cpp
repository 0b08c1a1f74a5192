// Throughput of the channel search, the program's against the plain
// step-by-step one, on channels of each kind and on a real recording.
//
//   ZorSegmentationBench [--bvh FILE] [Google Benchmark options]
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "BvhImport.h"
#include "Generate.h"
#include "convert/run/FileConverter.h"
#include "convert/samples/SampleRules.h"
#include "convert/search/Emission.h"
#include "convert/search/RunStatistics.h"
#include "convert/search/Segmentation.h"
#include "testkit/LiteralSegmentation.h"

namespace {

// This is 2^-15, the default tolerance of a ChannelSet and the unit in which the synthetic noise
// and steps are sized.
constexpr float RotationTolerance = 1.0f / 32768.0f;
constexpr int32_t FrameCount = 4096;

struct ChannelSet {
  std::vector<std::vector<float>> channels;
  float tolerance = RotationTolerance;
  // The values of all channels added up, not the length of one: two channels of 100 frames give
  // 200. Segment reports it as the items of one iteration.
  int64_t frames = 0;
};

// Makes one channel of FrameCount values. The seed is fixed, so each call with the same kind gives
// the same values and both searches are timed on the same data. A kind that matches no test below,
// as "still" does, stays at 0.25 throughout.
ChannelSet Synthetic(const char* kind) {
  std::mt19937 engine(12345);
  // The engine gives 32-bit integers, so dividing by 2^32 puts the result in 0 to just under 1.
  auto unit = [&engine] { return engine() / 4294967296.0; };
  std::vector<float> values(FrameCount);
  std::string name = kind;
  for (int32_t f = 0; f < FrameCount; ++f) {
    double v = 0.25;
    if (name == "smooth") v = 0.4 * std::sin(f * 0.01) + 0.1 * std::sin(f * 0.037);
    // The noise reaches 5 tolerances to either side of 0.25, against a tenth of a tolerance for
    // the quiet kind.
    if (name == "noisy") v = 0.25 + RotationTolerance * 10.0 * (unit() - 0.5);
    // Still but for a flicker well inside the band.
    if (name == "quiet") v = 0.25 + RotationTolerance * 0.2 * (unit() - 0.5);
    values[f] = static_cast<float>(v);
  }
  if (name == "stepped") {
    float level = 0.25f;
    // Overwrites the constant filled in above with level runs of 20 to 299 frames. Only the inner
    // loop advances f, and its second test cuts the last run off at FrameCount.
    for (int32_t f = 0; f < FrameCount;) {
      int32_t run = 20 + static_cast<int32_t>(engine() % 280);
      for (int32_t i = 0; i < run && f < FrameCount; ++i) values[f++] = level;
      // Each step starts from the last level, not from 0.25, and moves it by up to 4 tolerances
      // either way, so the level wanders and some steps are smaller than one tolerance.
      level += static_cast<float>(RotationTolerance * 8.0 * (unit() - 0.5));
    }
  }
  ChannelSet set;
  set.channels.push_back(values);
  set.frames = FrameCount;
  return set;
}

// Every channel of a recording, as the converter would hand them on.
ChannelSet FromBvh(const std::string& path, std::string& error, std::vector<uint8_t>& bytes) {
  ChannelSet set;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = "cannot read " + path;
    return set;
  }
  std::stringstream text;
  text << file.rdbuf();
  BvhImport imported = ImportBvh(text.str());
  if (!imported.error.empty()) {
    error = imported.error;
    return set;
  }
  const Clip& clip = imported.clip;
  bytes = ClipBytes(clip);
  size_t tracks = clip.names.size();
  float largest = 0.0f;
  for (const RawSample& s : clip.samples)
    for (float t : s.translation) largest = std::fmax(largest, std::fabs(t));
  // One tolerance serves the whole clip, rotations included. It follows from the largest absolute
  // translation, so every sample must be scanned before it is known.
  set.tolerance = ComputeTolerance(ComputeTranslationShift(largest).shift);
  for (size_t t = 0; t < tracks; ++t) {
    for (int c = 0; c < 7; ++c) {
      std::vector<float> values(static_cast<size_t>(clip.frameCount));
      for (int32_t f = 0; f < clip.frameCount; ++f) {
        // Samples lie frame by frame with all tracks of a frame together, so a channel is gathered
        // with a stride: with 3 tracks, frame 2 of track 1 is sample 2 * 3 + 1 = 7.
        const RawSample& s = clip.samples[static_cast<size_t>(f) * tracks + t];
        // Channels 0 to 3 are the rotation components, converted to float by RotationValue; 4 to 6
        // are translation components 0 to 2, taken as they are.
        values[f] = c < 4 ? RotationValue(s.rotation[c]) : s.translation[c - 4];
      }
      set.channels.push_back(values);
      set.frames += clip.frameCount;
    }
  }
  return set;
}

// Cuts each channel into segments from front to back with the chosen search, and does nothing with
// them but count the compressed ones, so that emission stays out of the timing.
void Segment(benchmark::State& state, const ChannelSet* set, bool literal) {
  for (auto _ : state) {
    int64_t runs = 0;
    for (const std::vector<float>& channel : set->channels) {
      const int32_t count = static_cast<int32_t>(channel.size());
      // Each search sees all that is left of the channel and its length moves the position on, so
      // the loop ends only if every segment holds at least one frame.
      for (int32_t position = 0; position < count;) {
        ChannelSegment segment = literal ? LiteralFindSegment(channel.data() + position, count - position, set->tolerance)
                                         : FindSegment(channel.data() + position, count - position, set->tolerance);
        runs += segment.compressed;
        position += segment.length;
      }
    }
    // Without a use of the count the compiler could drop the searches whose results feed it.
    benchmark::DoNotOptimize(runs);
  }
  state.SetItemsProcessed(state.iterations() * set->frames);
}

// Whole conversions from memory: each source decoded, every channel
// encoded. As in the program, the table and the output's buffer are kept
// from file to file, and the output goes through its buffer to a file (here
// one that keeps nothing).
void Convert(benchmark::State& state, const std::vector<std::vector<uint8_t>>* sources) {
  int64_t bytes = 0;
  for (const auto& source : *sources) bytes += static_cast<int64_t>(source.size());
  SampleTable table;
  OutputStream out;
  FILE* sink = std::fopen("/dev/null", "wb");
  if (!sink) {
    state.SkipWithError("/dev/null does not open");
    return;
  }
  for (auto _ : state) {
    for (const auto& source : *sources) {
      InputStream in;
      AttachInputBytes(in, source.data(), source.size());
      StartOutput(out, sink);
      ConversionResult result = ConvertStream(in, static_cast<int64_t>(source.size()), out, table);
      if (result.status != ConversionStatus::Converted) state.SkipWithError("a clip does not convert");
      // Flushed within the timed loop and before the next StartOutput, so the cost of writing out
      // each result is counted with its conversion.
      if (!FlushOutput(out)) state.SkipWithError("the output is not written");
    }
  }
  std::fclose(sink);
  state.SetBytesProcessed(state.iterations() * bytes);
}

// The same bytes copied, for scale.
void Copy(benchmark::State& state, const std::vector<uint8_t>* source) {
  // Allocated before the timed loop, so that only the copying is measured.
  std::vector<uint8_t> copy(source->size());
  for (auto _ : state) {
    std::memcpy(copy.data(), source->data(), source->size());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(source->size()));
}

}  // namespace

int main(int argc, char** argv) {
  std::string bvh = "/usr/share/assimp/models/BVH/01_01.bvh";
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    // Takes --bvh and its value out of the arguments before Google Benchmark parses them. The
    // program name stays first in rest, and a --bvh at the very end, with no value after it, is
    // passed on like any other argument.
    if (std::strcmp(argv[i], "--bvh") == 0 && i + 1 < argc) bvh = argv[++i];
    else rest.push_back(argv[i]);
  }
  int restCount = static_cast<int>(rest.size());
  benchmark::Initialize(&restCount, rest.data());

  static std::vector<std::pair<std::string, ChannelSet>> sets;
  for (const char* kind : {"still", "quiet", "smooth", "noisy", "stepped"}) sets.emplace_back(kind, Synthetic(kind));
  std::string error;
  static std::vector<uint8_t> clipBytes;
  ChannelSet real = FromBvh(bvh, error, clipBytes);
  if (error.empty()) sets.emplace_back("bvh", real);
  else std::fprintf(stderr, "no real recording (%s): the bvh benchmarks are left out\n", error.c_str());

  // Registration waits until sets is complete: the benchmarks hold pointers to its elements, which
  // a later emplace_back could move.
  for (const auto& [name, set] : sets) {
    benchmark::RegisterBenchmark(("Segment/" + name + "/fast").c_str(), Segment, &set, false);
    benchmark::RegisterBenchmark(("Segment/" + name + "/literal").c_str(), Segment, &set, true);
  }
  // Generated clips as the conversion script's tree holds them.
  static std::vector<std::vector<uint8_t>> mixed;
  ClipShape shape;
  shape.seed = 2026;
  for (uint32_t i = 0; i < 8; ++i) mixed.push_back(ClipBytes(MakeClip(shape, i)));
  benchmark::RegisterBenchmark("Convert/mixed", Convert, &mixed);
  static std::vector<std::vector<uint8_t>> recorded;
  if (!clipBytes.empty()) {
    recorded.push_back(clipBytes);
    benchmark::RegisterBenchmark("Convert/bvh", Convert, &recorded);
    benchmark::RegisterBenchmark("Copy/bvh", Copy, &clipBytes);
  }
  // The benchmarks run only here, through the pointers registered above, so sets, mixed, recorded
  // and clipBytes must stay unchanged until this returns.
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
