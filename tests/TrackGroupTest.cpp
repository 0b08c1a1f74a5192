// A file whose samples exceed the sample budget is converted a group of
// tracks at a time; its result must be the very bytes of the whole file's
// conversion, with the same statistics and the same failures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "convert/samples/SampleRules.h"
#include "convert/samples/StreamConverter.h"
#include "convert/samples/TrackEncoding.h"
#include "convert/search/Emission.h"
#include "convert/search/RunStatistics.h"
#include "platform/Platform.h"
#include "support/Fixtures.h"

namespace {

constexpr uint64_t TrackSampleBytes(int32_t frames) { return uint64_t(frames) * ChannelsPerTrack * sizeof(float); }
constexpr uint64_t TrackRawBytes(int32_t frames) { return uint64_t(frames) * RawSampleBytes; }

// Still, smooth and noisy tracks with translations of different sizes, the
// largest of them in the last track, so that the shift depends on every group.
std::vector<RawSample> MixedSamples(uint32_t tracks, int32_t frames, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<RawSample> samples;
  for (int32_t f = 0; f < frames; ++f) {
    for (uint32_t t = 0; t < tracks; ++t) {
      const int kind = static_cast<int>(t % 3);
      const double angle = 0.01 * f * (1 + t % 5);
      RawSample s;
      if (kind == 0) {
        s = StillSample(0.5f * static_cast<float>(t), -1.0f, 2.0f);
      } else if (kind == 1) {
        const auto c = static_cast<int>(std::lround(32767 * std::cos(angle))), n = static_cast<int>(std::lround(32767 * std::sin(angle)));
        s = Sample(n, 0, 0, c, static_cast<float>(std::sin(angle)) * (1.0f + t), 0.25f, static_cast<float>(f) * 0.001f);
      } else {
        const int jitter = static_cast<int>(random() % 200) - 100;
        s = Sample(1000 + jitter, 2000, -3000, 31000, static_cast<float>(random() % 1000) / 999.0f, 0.0f, -0.5f);
      }
      if (t + 1 == tracks) s.translation[2] = 300.0f + 0.01f * static_cast<float>(f);
      samples.push_back(s);
    }
  }
  return samples;
}

std::vector<std::string> Names(uint32_t tracks, size_t length = 3) {
  std::vector<std::string> names;
  for (uint32_t t = 0; t < tracks; ++t) names.push_back(std::string(length, static_cast<char>('a' + t % 26)));
  return names;
}

class TrackGroups : public ::testing::Test {
 protected:
  // Converts in memory with the given budget of raw samples, and of decoded
  // ones above which tracks are decoded a few at a time; the statistics start afresh.
  ConversionResult Convert(const Bytes& source, uint64_t budget, int64_t sourceSize = -2,
                           uint64_t cached = DefaultCachedSampleBytes) {
    InputStream in;
    AttachInputBytes(in, source.data(), source.size());
    out = OutputStream();
    table = SampleTable();
    table.budgetBytes = budget;
    table.cachedBytes = cached;
    table.workers = workers;
    return ConvertStream(in, sourceSize == -2 ? static_cast<int64_t>(source.size()) : sourceSize, out, table);
  }
  static std::string Reason(const ConversionResult& r) { return FailureText(r.failure) ? FailureText(r.failure) : "(none)"; }

  OutputStream out;
  SampleTable table;
  WorkerPool* workers = nullptr;  // the held samples split among these threads
};

// The ways of holding samples on one thread and on several: none is a
// conversion on the caller's thread alone; with one worker the caller
// produces much of the work itself, with four little of it.
struct Threads {
  Threads() {
    StartWorkers(two, 1);
    StartWorkers(five, 4);
  }
  WorkerPool two, five;
  std::vector<std::pair<const char*, WorkerPool*>> Each() {
    return {{"one thread", nullptr}, {"two threads", &two}, {"five threads", &five}};
  }
};

void ExpectSameStatistics(const IntervalStatistics& a, const IntervalStatistics& b) {
  EXPECT_EQ(BitsFromFloat(a.maxValue), BitsFromFloat(b.maxValue));
  EXPECT_EQ(BitsFromFloat(a.minValue), BitsFromFloat(b.minValue));
  EXPECT_EQ(a.compressedIntervals, b.compressedIntervals);
  EXPECT_EQ(a.dataIntervals, b.dataIntervals);
  EXPECT_EQ(a.compressedFrames, b.compressedFrames);
  EXPECT_EQ(a.dataFrames, b.dataFrames);
  EXPECT_EQ(a.maxCompressedFrames, b.maxCompressedFrames);
  EXPECT_EQ(a.maxDataFrames, b.maxDataFrames);
}

// Converts the file at from into a new file at to, through file streams:
// false where either can't be opened or the result can't be written whole.
bool ConvertFileInto(const std::filesystem::path& from, const std::filesystem::path& to, SampleTable& table,
                     ConversionResult& result) {
  FILE* file = OpenFile(from.string(), "rb");
  if (!file) return false;
  InputStream in;
  AttachInput(in, file);
  OutputStream written;
  StartOutput(written, std::fopen(to.string().c_str(), "wb"));
  if (written.file) result = ConvertStream(in, OpenFileSize(file), written, table);
  std::fclose(file);
  return written.file && CloseOutput(written);
}

// How a file's samples are held: all decoded at once, raw and decoded a few
// tracks at a time, or raw a group of tracks at a time.
enum class Holding { Whole, Raw, Groups };

struct GroupCase {
  uint32_t tracks;
  int32_t frames;
  uint64_t budget;  // raw samples, in whole tracks' of them, plus extra bytes
  int64_t extra;
  uint64_t cached;  // decoded samples, in whole tracks' of them, plus cachedExtra bytes
  int64_t cachedExtra;
  Holding holding;
};

TEST_F(TrackGroups, GivesTheBytesOfTheWholeConversion) {
  const uint64_t all = 1000;  // more tracks than any case has
  const GroupCase cases[] = {
      {7, 300, 3, 0, 1, 0, Holding::Groups},     // groups of 3, 3 and 1, a track decoded at a time
      {7, 300, 3, 0, 2, 0, Holding::Groups},     // groups of 3, decoded 2 and 1 at a time
      {7, 300, 0, 1, 1, 0, Holding::Groups},     // less than a track: one track at a time
      {7, 300, 7, 0, all, 0, Holding::Whole},    // exactly the budget, and within the cache: the whole file at once
      {7, 300, 7, -1, all, 0, Holding::Groups},  // one byte less: groups of 6 and 1
      {7, 300, 7, 0, 7, -1, Holding::Raw},       // one byte more than the cache: decoded 6 and 1 at a time
      {7, 300, 7, 0, 0, 1, Holding::Raw},        // decoded a track at a time
      {5, 301, 2, 100, 1, 0, Holding::Groups},   // frames that are no multiple of the four decoded together
      {5, 301, all, 0, 2, 0, Holding::Raw},
      {4, 3, 1, 0, all, 0, Holding::Groups},     // fewer frames than a block's four
      {4, 3, all, 0, 3, 0, Holding::Raw},
      {3, 1, 1, 0, 1, 0, Holding::Groups},       // a single frame
      {40, 130, 9, 0, 4, 0, Holding::Groups},    // wider frames, short last groups
      {40, 130, all, 0, 9, 0, Holding::Raw},
      {2, 9000, 1, 0, 1, 0, Holding::Groups},    // long tracks
      {2, 9000, all, 0, 1, 0, Holding::Raw},
  };
  Threads threads;
  for (const GroupCase& c : cases) {
    const Bytes source = BuildVersion2(Names(c.tracks), c.frames, MixedSamples(c.tracks, c.frames, c.tracks + c.frames));
    const std::string caseLabel = std::to_string(c.tracks) + " tracks, " + std::to_string(c.frames) + " frames, budget " +
                              std::to_string(c.budget) + " tracks " + std::to_string(c.extra) + " bytes, cache " +
                              std::to_string(c.cached) + " tracks " + std::to_string(c.cachedExtra) + " bytes";
    ConversionResult whole = Convert(source, DefaultSampleBudget);
    ASSERT_EQ(whole.status, ConversionStatus::Converted) << caseLabel << ": " << Reason(whole);
    const Bytes expected = out.buffer;
    const IntervalStatistics expectedStatistics = whole.statistics;
    const uint8_t expectedShift = table.shift.shift;

    const uint64_t budget = c.budget * TrackRawBytes(c.frames) + static_cast<uint64_t>(c.extra);
    const uint64_t cached = c.cached * TrackSampleBytes(c.frames) + static_cast<uint64_t>(c.cachedExtra);
    for (const auto& [threads, pool] : threads.Each()) {
    const std::string label = caseLabel + ", " + threads;
    workers = pool;
    ConversionResult held = Convert(source, budget, -2, cached);
    workers = nullptr;
    ASSERT_EQ(held.status, ConversionStatus::Converted) << label << ": " << Reason(held);
    EXPECT_EQ(out.buffer, expected) << label;
    EXPECT_EQ(table.shift.shift, expectedShift) << label;
    ExpectSameStatistics(held.statistics, expectedStatistics);
    // Never more samples held than the budgets allow, or one track where a track alone exceeds them.
    EXPECT_LE(table.capacity * sizeof(float), std::max(cached, TrackSampleBytes(c.frames))) << label;
    EXPECT_LE(table.rawCapacity, std::max(budget, TrackRawBytes(c.frames))) << label;
    EXPECT_EQ(table.rawCapacity > 0, c.holding == Holding::Groups) << label << ": bytes in memory are not copied";
    }
  }
}

// The same through files: a source mapped, or read whole where it can't be
// mapped, or read at one position after another; an output written out in
// pieces; and names too long for the output's buffer to hold the header
// when it is checked.
TEST_F(TrackGroups, ReadsASourceFileAtItsTracksPositions) {
  TempDir dir;
  for (size_t nameLength : {size_t{5}, size_t{60000}}) {
    const uint32_t tracks = 48;
    const int32_t frames = 6000;
    const Bytes source = BuildVersion2(Names(tracks, nameLength), frames, MixedSamples(tracks, frames, 11));
    const ConversionResult whole = Convert(source, DefaultSampleBudget, -2, uint64_t{1} << 30);
    ASSERT_EQ(whole.status, ConversionStatus::Converted);
    const Bytes expected = out.buffer;
    ASSERT_GT(expected.size(), OutputFlushSize) << "the output is written out before it ends";
    const IntervalStatistics expectedStatistics = whole.statistics;

    const auto sourcePath = dir.path / "clip.zor", resultPath = dir.path / "result.zor";
    WriteFileBytes(sourcePath, source);
    // Where the system maps no files (a 32-bit Windows process), every source is read.
    FILE* probe = OpenFile(sourcePath.string(), "rb");
    ASSERT_NE(probe, nullptr);
    FileMapping probed;
    const bool maps = MapForReading(probe, 0, 1, probed);
    Unmap(probed);
    std::fclose(probe);
    for (const char* holding : {"mapped", "read whole", "read by groups"}) {
      const std::string label = std::string(holding) + ", names of " + std::to_string(nameLength) + " bytes";
      SampleTable table;
      table.cachedBytes = 5 * TrackSampleBytes(frames);
      if (std::string(holding) == "read by groups") table.budgetBytes = 7 * TrackRawBytes(frames);
      // Only one mapping is open at a time: with another one open, the source is read.
      FileMapping other;
      FILE* otherFile = nullptr;
      if (maps && std::string(holding) == "read whole") {
        otherFile = OpenFile(sourcePath.string(), "rb");
        ASSERT_TRUE(otherFile && MapForReading(otherFile, 0, 1, other)) << label;
      }
      ConversionResult result;
      const bool written = ConvertFileInto(sourcePath, resultPath, table, result);
      Unmap(other);
      if (otherFile) std::fclose(otherFile);
      ASSERT_TRUE(written) << label;
      ASSERT_EQ(result.status, ConversionStatus::Converted) << label << ": " << Reason(result);
      EXPECT_EQ(table.rawCapacity > 0, !maps || std::string(holding) != "mapped") << label;
      EXPECT_EQ(ReadFileBytes(resultPath), expected) << label;
      ExpectSameStatistics(result.statistics, expectedStatistics);
    }
  }
}

// A file decoded whole, large enough to be decoded and encoded in pieces:
// on every count of threads the very bytes and statistics of the
// conversion in memory on one thread, checked as it is written; from bytes
// in memory, and from a file (its first samples from the stream's buffer,
// the rest read at their places), one thread's from a file included.
TEST_F(TrackGroups, DecodedWholeOnThreadsGivesTheBytesOfOneThread) {
  struct WholeCase {
    uint32_t tracks;
    int32_t frames;
    size_t nameLength;
  };
  const WholeCase cases[] = {
      {20, 7500, 3},    // pieces of two tracks
      {40, 4001, 3},    // of many tracks, frames no multiple of the four decoded together
      {17, 9000, 3},    // a last piece of one track
      {48, 3200, 3000}, // names longer than the stream's buffer
  };
  Threads counts;
  TempDir dir;
  for (const WholeCase& c : cases) {
    const Bytes source = BuildVersion2(Names(c.tracks, c.nameLength), c.frames, MixedSamples(c.tracks, c.frames, c.frames));
    const std::string label = std::to_string(c.tracks) + " tracks, " + std::to_string(c.frames) + " frames";
    ASSERT_GE(uint64_t{c.tracks} * TrackSampleBytes(c.frames), MinSplitTableBytes) << label << ": big enough to split";
    ASSERT_LE(uint64_t{c.tracks} * TrackSampleBytes(c.frames), DefaultCachedSampleBytes) << label << ": decoded whole";
    const ConversionResult one = Convert(source, DefaultSampleBudget);
    ASSERT_EQ(one.status, ConversionStatus::Converted) << label << ": " << Reason(one);
    const Bytes expected = out.buffer;
    const IntervalStatistics expectedStatistics = one.statistics;
    const auto sourcePath = dir.path / "clip.zor", resultPath = dir.path / "result.zor";
    WriteFileBytes(sourcePath, source);
    for (const auto& [threads, pool] : counts.Each()) {
      const std::string what = label + ", " + threads;
      workers = pool;
      const ConversionResult many = Convert(source, DefaultSampleBudget);
      workers = nullptr;
      ASSERT_EQ(many.status, ConversionStatus::Converted) << what << ": " << Reason(many);
      EXPECT_EQ(out.buffer, expected) << what;
      ExpectSameStatistics(many.statistics, expectedStatistics);

      SampleTable fileTable;
      fileTable.workers = pool;
      ConversionResult fromFile;
      ASSERT_TRUE(ConvertFileInto(sourcePath, resultPath, fileTable, fromFile)) << what;
      ASSERT_EQ(fromFile.status, ConversionStatus::Converted) << what << ", from a file: " << Reason(fromFile);
      EXPECT_EQ(ReadFileBytes(resultPath), expected) << what << ", from a file";
      ExpectSameStatistics(fromFile.statistics, expectedStatistics);
    }
  }
}

// Held raw samples that no longer decode as they were tested (a source
// changed under the conversion): a translation beyond the largest one
// measured, in the third of four steps of tracks. On every count of
// threads, the read fails after the steps before it were written, and
// nothing of its own.
TEST_F(TrackGroups, HeldSamplesThatNoLongerDecodeFailTheReadAlike) {
  const uint32_t tracks = 8;
  const int32_t frames = 3000;
  std::vector<RawSample> samples = MixedSamples(tracks, frames, 5);
  const float largest = 400.0f;  // above every translation of MixedSamples
  samples[size_t{2000} * tracks + 5].translation[1] = 500.0f;
  const Bytes source = BuildVersion2(Names(tracks), frames, samples);
  const size_t headerBytes = 4 + 2 + tracks * (2 + 3) + 4;
  Threads counts;
  Bytes expected;
  for (const auto& [threads, pool] : counts.Each()) {
    SampleTable held;
    held.trackCount = static_cast<uint16_t>(tracks);
    held.frameCount = frames;
    held.shift = ComputeTranslationShift(largest);
    held.tolerance = ComputeTolerance(held.shift.shift);
    held.cachedBytes = 2 * TrackSampleBytes(frames);
    held.workers = pool;
    OutputStream written;
    Emitter emitter;
    const ConversionResult result = EncodeHeldTracks(source.data() + headerBytes, tracks * RawSampleBytes, tracks,
                                                     largest, written, emitter, held);
    EXPECT_EQ(Reason(result), FailureText(Failure::ReadFails)) << threads;
    EXPECT_FALSE(written.buffer.empty()) << threads << ": the first two steps are written";
    if (pool) {
      EXPECT_EQ(written.buffer, expected) << threads;
    } else {
      expected = written.buffer;
    }
  }
}

// A source whose bytes end before the size it was opened with (another
// program cut it short) fails as a short source, whether its samples are
// mapped, read whole or read by groups, on one, two or five threads: zeros
// where a mapping has lost its bytes, never a crash (the workers read the
// mapping too, and its lost pages fault there), and never a conversion.
TEST_F(TrackGroups, ASourceCutShortUnderTheConversionFailsItsRead) {
  TempDir dir;
  const uint32_t tracks = 48;
  // Raw samples of more than 4 MiB: on the threads, their test is split among them.
  const int32_t frames = 12000;
  const Bytes source = BuildVersion2(Names(tracks), frames, MixedSamples(tracks, frames, 12));
  const auto path = dir.path / "clip.zor";
  // Cut inside a page (its lost bytes read as zeros) and at a page's start
  // (the next page has none to read).
  Threads counts;
  for (const size_t cut : {source.size() / 2, source.size() / 2 / 65536 * 65536}) {
    // Held raw, by groups, and decoded whole, each on every count of threads.
    for (const uint64_t budget : {DefaultSampleBudget, 7 * TrackRawBytes(frames), uint64_t{0}})
    for (const auto& [threads, pool] : counts.Each()) {
      WriteFileBytes(path, Bytes(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(cut)));
      FILE* file = OpenFile(path.string(), "rb");
      ASSERT_NE(file, nullptr);
      InputStream in;
      AttachInput(in, file);
      OutputStream written;
      SampleTable table;
      table.budgetBytes = budget > 0 ? budget : DefaultSampleBudget;
      table.cachedBytes = budget > 0 ? 5 * TrackSampleBytes(frames) : DefaultCachedSampleBytes;
      table.workers = pool;
      const ConversionResult result = ConvertStream(in, static_cast<int64_t>(source.size()), written, table);
      std::fclose(file);
      const std::string label = "cut at " + std::to_string(cut) + ", budget " + std::to_string(budget) + ", " + threads;
      EXPECT_EQ(result.status, ConversionStatus::Failed) << label;
      EXPECT_EQ(Reason(result), FailureText(Failure::TruncatedFile)) << label;
    }
  }
}

// A track in which nothing compresses, too long for its counts.
std::vector<RawSample> WithUncompressibleTrack(std::vector<RawSample> samples, uint32_t tracks, int32_t frames,
                                               uint32_t track) {
  for (int32_t f = 0; f < frames; ++f) {
    const int r = f % 2 ? 1002 : 1000;
    samples[f * tracks + track] = Sample(r, r, r, r, f % 2 ? 0.5f : 0.0f, f % 2 ? 0.0f : 0.5f, f % 2 ? 0.25f : 0.0f);
  }
  return samples;
}

// Every failure ends as it ends for the whole file: the same reason, after
// the same output.
TEST_F(TrackGroups, FailsAsTheWholeConversionFails) {
  // A small clip, and one whose table (whole, or all tracks but one at a
  // time) is large enough to be encoded in pieces of two tracks: the track
  // too long is then the second of its piece.
  const std::pair<uint32_t, int32_t> shapes[] = {{5, 9288}, {20, 9288}};
  Threads counts;
  for (const auto& [tracks, frames] : shapes) {
    const std::string shape = std::to_string(tracks) + " tracks: ";
    const std::vector<RawSample> good = MixedSamples(tracks, frames, 3);
    struct FailureCase {
      std::string name;
      std::vector<RawSample> samples;
      int cut;  // bytes cut from the end
      int64_t size;  // the size given, -2 for the real one
    };
    std::vector<FailureCase> cases;
    {
      std::vector<RawSample> s = good;
      s.back() = Sample(0, 0, 0, 0);
      cases.push_back({shape + "a rotation that fails in the last sample", s, 0, -2});
      s = good;
      s[3] = StillSample(20000.0f);
      cases.push_back({shape + "a translation out of range in the first frame", s, 0, -2});
      cases.push_back({shape + "a track too long in the fourth group", WithUncompressibleTrack(good, tracks, frames, 3), 0, -2});
      cases.push_back({shape + "a source cut in its last sample, its size unknown", good, 7, -1});
      cases.push_back({shape + "a source cut in its last sample", good, 7, -2});
      s = good;
      s[1] = Sample(0, 0, 0, 0);
      cases.push_back({shape + "a rotation that fails in the first frame of a source cut short, its size unknown", s, 7, -1});
    }
    for (const FailureCase& c : cases) {
      Bytes source = BuildVersion2(Names(tracks), frames, c.samples);
      source.resize(source.size() - static_cast<size_t>(c.cut));
      ConversionResult whole = Convert(source, DefaultSampleBudget, c.size);
      ASSERT_EQ(whole.status, ConversionStatus::Failed) << c.name;
      const Bytes expected = out.buffer;
      // Groups of a track, or all of them raw, decoded a track at a time or
      // all but one at a time; or decoded whole.
      const std::pair<uint64_t, uint64_t> budgets[] = {{TrackRawBytes(frames), TrackSampleBytes(frames)},
                                                       {DefaultSampleBudget, TrackSampleBytes(frames)},
                                                       {DefaultSampleBudget, (tracks - 1) * TrackSampleBytes(frames)},
                                                       {DefaultSampleBudget, DefaultCachedSampleBytes}};
      for (const auto& [budget, cached] : budgets) {
        for (const auto& [threads, pool] : counts.Each()) {
          workers = pool;
          ConversionResult held = Convert(source, budget, c.size, cached);
          workers = nullptr;
          EXPECT_EQ(held.status, ConversionStatus::Failed) << c.name << ", " << threads;
          EXPECT_EQ(Reason(held), Reason(whole)) << c.name << ", " << threads;
          EXPECT_EQ(out.buffer, expected) << c.name << ", " << threads;
        }
      }
    }
  }
  EXPECT_GE(uint64_t{19} * TrackSampleBytes(9288), MinSplitTableBytes) << "the larger clip's tables are split";
}

}  // namespace
