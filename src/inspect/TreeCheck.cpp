// The check of a converted tree against its original: the walk of both
// trees, one pass over each pair of data files, and the tree's totals.
#include "inspect/TreeCheck.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <iostream>
#include <set>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "convert/run/Report.h"
#include "convert/run/TemporaryFile.h"
#include "convert/run/TreeWalk.h"
#include "convert/search/Segmentation.h"
#include "inspect/Text.h"
#include "platform/Platform.h"

namespace {

namespace fs = std::filesystem;

std::string ConverterFailure(const std::string& path);

bool StandardErrorIsTerminal() {
#ifdef _WIN32
  return _isatty(_fileno(stderr)) != 0;
#else
  return isatty(fileno(stderr)) != 0;
#endif
}

// Being an array and not a pointer, it gives its length to sizeof: 15 with the closing null, so
// FindLeftovers compares 14 characters.
constexpr char LeftoverPrefix[] = ".ZorConverter-";

// The data files of one tree in the converter's order, by their paths
// relative to it, with the directories that could not be listed and the
// names that runs leave behind.
struct TreeListing {
  // What StartPrefix made of the tree's directory. ListTree cuts its length off each path, so
  // files of both trees meet under the same relative path.
  std::string prefix;
  // Holds the same relative paths as the keys of the map below, each once; the map alone would
  // give them back sorted by name.
  std::vector<std::string> order;
  std::map<std::string, std::string> paths;  // relative path -> path as the walk builds it
};

// Each count passed to compare is the length of the literal beside it, so the two have to change
// together. A name shorter than the literal simply doesn't match.
std::string LeftoverWhat(const std::string& name) {
  if (name == TempFileName) return "the converter's temporary file; a run from this directory keeps a failed conversion in it";
  if (name.compare(0, 18, ".ZorConverter-new-") == 0) return "a new file that a stopped run left";
  // Has to come before the test for ".ZorConverter-old-", which is the start of this longer name
  // and would match it too.
  if (name.compare(0, 27, ".ZorConverter-old-replaced-") == 0) return "an old backup name of the Windows converter";
  if (name.compare(0, 18, ".ZorConverter-old-") == 0) return "a copy of old contents that a stopped run left";
  if (name.compare(0, 19, ".ZorConverter-kept-") == 0)
    return "old contents kept because the source changed during an overwrite in place";
  // Reached by names that carry the general prefix but none of the endings above.
  return "a name the converter makes";
}

bool IsLeftoverName(const std::string& name) {
  return name == TempFileName || name.compare(0, sizeof LeftoverPrefix - 1, LeftoverPrefix) == 0;
}

// The names that runs leave, in every directory below prefix that can be
// listed, links to directories followed and each directory looked at once.
void FindLeftovers(const std::string& prefix, int side, std::set<FileIdentity>& visited, TreeCheck& check) {
  Directory directory;
  if (!OpenDirectory(prefix, directory)) return;
  FileIdentity identity;
  if (GetDirectoryIdentity(directory, identity) && !visited.insert(identity).second) {
    CloseDirectory(directory);
    return;
  }
  std::vector<DirectoryEntry> entries;
  const ListingStatus status = ListDirectory(directory, entries);
  CloseDirectory(directory);
  if (status != ListingStatus::Complete) return;
  for (const DirectoryEntry& entry : entries) {
    if (IsLeftoverName(entry.name))
      check.leftovers.push_back({side, prefix + entry.name, LeftoverWhat(entry.name)});
  }
  for (const DirectoryEntry& entry : entries) {
    if (!entry.isDirectory || entry.name == "." || entry.name == "..") continue;
    FindLeftovers(prefix + entry.name + "/", side, visited, check);
  }
}

// A tree's data files in the converter's order, from the converter's own
// walk, with the directories it can't list and the leftovers of runs.
TreeListing ListTree(const std::string& directory, int side, TreeCheck& check) {
  TreeListing listing;
  listing.prefix = StartPrefix(directory, true);
  for (const DryRunEntry& entry : DryRunTree(listing.prefix, SampleLimits(), true).entries) {
    if (entry.status == DryRunStatus::Unlisted) {
      check.unlisted.push_back({side, entry.path, "can't list: " + entry.reason});
      continue;
    }
    if (entry.status != DryRunStatus::Named) continue;
    // Only regular files (or links to one) are data files: the converter
    // skips anything else, and a FIFO would never answer a read.
    std::error_code error;
    if (!fs::is_regular_file(fs::status(entry.path, error))) continue;
    const std::string relative = entry.path.substr(listing.prefix.size());
    // A leftover of a run is told as one, not paired as a data file.
    if (IsLeftoverName(relative.substr(relative.find_last_of("/\\") + 1))) continue;
    if (listing.paths.emplace(relative, entry.path).second) listing.order.push_back(relative);
  }
  std::set<FileIdentity> visited;
  FindLeftovers(listing.prefix, side, visited, check);
  return listing;
}

// Compares the sizes first, so files of different length are told apart without reading their
// contents. A file that can't be opened counts as different.
bool SameBytes(const std::string& a, const std::string& b) {
  std::ifstream first(a, std::ios::binary), second(b, std::ios::binary);
  if (!first || !second) return false;
  first.seekg(0, std::ios::end);
  second.seekg(0, std::ios::end);
  if (first.tellg() != second.tellg()) return false;
  first.seekg(0);
  second.seekg(0);
  std::istreambuf_iterator<char> end;
  // Both ends are given, so the comparison can't run past the second file should the two lengths
  // differ after all.
  return std::equal(std::istreambuf_iterator<char>(first), end, std::istreambuf_iterator<char>(second), end);
}

enum class VersionRead { Read, Short, Unopenable, Unreadable };

// The version word; why tells the system's reason where the file can't be
// opened or read.
VersionRead ReadVersion(const std::string& path, int32_t& version, std::string* why = nullptr) {
  FILE* file = OpenFile(path, "rb");
  if (!file) {
    if (why) *why = WhyNotOpened(path);
    return VersionRead::Unopenable;
  }
  uint8_t bytes[4];
  const int64_t got = ReadFileAt(file, 0, bytes, sizeof bytes);
  if (got < 0 && why) *why = LastErrorText();
  std::fclose(file);
  if (got < 0) return VersionRead::Unreadable;
  if (got < static_cast<int64_t>(sizeof bytes)) return VersionRead::Short;
  version = static_cast<int32_t>(LoadU32(bytes));
  return VersionRead::Read;
}

// The detail of a pair whose side can't be opened or read, with the system's reason.
std::string UnreadText(const char* side, VersionRead read, const std::string& why) {
  return std::string(side) + (read == VersionRead::Unopenable ? " can't be opened: " : " can't be read: ") + why;
}

// Unopenable has to be dealt with before the call, as it would be worded here like a version that
// was read.
std::string VersionText(VersionRead read, int32_t version) {
  return read == VersionRead::Short ? std::string("shorter than 4 bytes") : FormatText("version %d", version);
}

// LoadDataFile's message without the path it starts with.
std::string WithoutPath(const std::string& message, const std::string& path) {
  // The 2 is the length of ": ". A message that doesn't start with the path comes back whole.
  return message.compare(0, path.size() + 2, path + ": ") == 0 ? message.substr(path.size() + 2) : message;
}

// The last bin is kept for values beyond their bound, and the others share the range up to 1. If
// FractionBins were 12, 0.5 would go to floor(5.5) = 5, and 1.0, which gives 11, would be held to
// 10.
int FractionBin(double fraction, bool beyond) {
  // Written as a negation so that NaN lands here too, before the conversion to int, which has no
  // defined result for it.
  if (beyond || !(fraction <= 1.0)) return FractionBins - 1;
  return std::min(FractionBins - 2, static_cast<int>(std::floor(fraction * (FractionBins - 1))));
}

// The converter's figures of one converted pair, added to the tree's.
struct PairStatistics {
  // Tells a real extreme of 0 from no value at all; while it is false, the two figures below mean
  // nothing.
  bool hasValue = false;
  float maxValue = 0.0f;
  float minValue = 0.0f;
};

void Note(PairStatistics& statistics, float value) {
  if (std::isnan(value)) return;
  if (!statistics.hasValue) {
    statistics.hasValue = true;
    // The first number sets both extremes. Starting from the zeros instead would give values of 3
    // and 5 a minimum of 0.
    statistics.maxValue = statistics.minValue = value;
    return;
  }
  statistics.maxValue = std::max(statistics.maxValue, value);
  statistics.minValue = std::min(statistics.minValue, value);
}

// Why a value near its bound is not the usual truncation by less than one step.
std::string NearReason(const WorstError& value, const DataFile& after, const LoadedTrack& result) {
  const float scale = ChannelScale(after, value.channel);
  const double steps = std::fabs(value.decoded - value.original) * scale;
  std::string where = "a data interval";
  for (const DecodedInterval& interval : result.decoded.channels[value.channel].intervals) {
    if (value.frame < interval.firstFrame || value.frame >= interval.firstFrame + interval.frames) continue;
    if (interval.compressed)
      where = FormatText("a compressed interval of %u frames, whose one value stands for all of them", interval.frames);
    break;
  }
  const bool towardZero = value.original >= 0.0 ? value.decoded >= 0.0 && value.decoded <= value.original
                                                 : value.decoded <= 0.0 && value.decoded >= value.original;
  return FormatText("in %s: decoded %.9g%s against the original %.9g, %.3g steps of 1/%.0f %s", where.c_str(),
                    value.decoded, ChannelUnit(value.channel), value.original, steps, static_cast<double>(scale),
                    towardZero ? "toward zero" : "away from zero or across it");
}

// The value pass over the kept tracks of a converted pair (the same tracks
// on both sides): every value against its bound, the rotations' angles, the
// intervals and the values the converter's report sees (a compressed
// interval's mean, each data value).
void ComparePairTracks(const DataFile& before, const DataFile& after, bool keepDetail, PairCheck& pair,
                       TreeCheck* totals, PairStatistics& statistics, std::vector<float>& samples) {
  const uint64_t frames = before.Frames();
  for (size_t i = 0; i < after.tracks.size() && i < before.tracks.size(); ++i) {
    const LoadedTrack& source = before.tracks[i];
    const LoadedTrack& result = after.tracks[i];
    const uint32_t t = result.index;
    const std::string& name = after.header.tracks[t].name;
    for (int c = 0; c < ChannelsPerTrack; ++c) {
      ChannelCheckResult values;
      CheckChannelValues(before, source, after, result, c, samples, values);
      MergeWorst(pair.worst[KindOf(c)], values.worst);
      if (values.unusual.fraction > pair.unusual.fraction) pair.nearReason = NearReason(values.unusual, after, result);
      MergeWorst(pair.unusual, values.unusual);
      if (values.beyond > 0 && pair.beyond == 0) pair.firstBeyond = values.firstBeyond;
      pair.beyond += values.beyond;
      const bool channelBeyond = values.beyond > 0;
      const double channelWorst = values.worst.fraction;
      if (keepDetail) pair.channelWorst[t][c] = channelBeyond && channelWorst <= 1.0 ? INFINITY : channelWorst;
      // A channel with no value of known bound and none beyond has nothing to count.
      if (totals && frames > 0 && (channelBeyond || values.worst.Known()))
        totals->fractionHistogram[FractionBin(channelWorst, channelBeyond)] += 1;
      for (const DecodedInterval& interval : result.decoded.channels[c].intervals) {
        const int intervalKind = interval.compressed ? CompressedKind : DataKind;
        pair.intervals[intervalKind] += 1;
        if (totals) totals->intervalLengths[intervalKind][std::min<int>(interval.frames, MaxIntervalFrames)] += 1;
        const float* first = samples.data() + interval.firstFrame;
        if (interval.compressed) {
          // The converter's mean, as its search forms it.
          Note(statistics, static_cast<float>(ChannelMean(first, interval.frames)));
        } else {
          for (uint32_t k = 0; k < interval.frames; ++k) Note(statistics, first[k]);
        }
      }
    }
    for (uint64_t f = 0; f < frames; ++f) {
      double original[4], decoded[4];
      for (int c = 0; c < RotationChannels; ++c) {
        original[c] = ChannelValue(before, source, f, c);
        decoded[c] = ChannelValue(after, result, f, c);
      }
      const double degrees = RotationAngleDegrees(original, decoded);
      if (degrees > pair.angle.degrees) pair.angle = WorstAngle{degrees, t, f, name};
    }
  }
}

// Per track and frame: a raw sample, seven stored words and a float of the channel at hand.
constexpr uint64_t BytesPerTrackFrame = RawSampleBytes + 2 * ChannelsPerTrack + 4;

uint32_t TracksPerGroup(uint64_t frames, uint64_t budget) {
  const uint64_t perTrack = std::max<uint64_t>(1, frames * BytesPerTrackFrame);
  return static_cast<uint32_t>(std::min<uint64_t>(65536, std::max<uint64_t>(1, budget / perTrack)));
}

}  // namespace

const char* StatusWord(PairStatus status) {
  switch (status) {
    case PairStatus::Ok: return "ok";
    case PairStatus::Beyond: return "beyond";
    case PairStatus::NotConverted: return "not-converted";
    case PairStatus::LeftAlone: return "left-alone";
    case PairStatus::Missing: return "missing";
    case PairStatus::Malformed: return "malformed";
    case PairStatus::Failed: return "failed";
    case PairStatus::NotChecked: return "not-checked";
    case PairStatus::NotReached: return "not-reached";
  }
  return "?";
}

int StatusSeverity(PairStatus status) {
  switch (status) {
    case PairStatus::Beyond: return 0;
    case PairStatus::Failed: return 1;
    case PairStatus::Malformed: return 2;
    case PairStatus::NotConverted: return 3;
    case PairStatus::Missing: return 4;
    case PairStatus::NotReached: return 5;
    case PairStatus::NotChecked: return 6;
    case PairStatus::LeftAlone: return 7;
    case PairStatus::Ok: return 8;
  }
  return 9;
}

// Names the two good outcomes, so a status added later counts as a failure until it is listed
// here.
bool IsFailure(PairStatus status) { return status != PairStatus::Ok && status != PairStatus::LeftAlone; }

double PairCheck::WorstFraction() const { return std::max(worst[RotationKind].fraction, worst[TranslationKind].fraction); }

int PairCheck::WorstKind() const {
  // Equal fractions go to rotation.
  return worst[TranslationKind].fraction > worst[RotationKind].fraction ? TranslationKind : RotationKind;
}

std::string ChannelLongName(int channel) {
  static const char* const Axes[4] = {"x", "y", "z", "w"};
  if (channel < 0 || channel >= ChannelsPerTrack) return "?";
  // The range check above has to come first, since the channel indexes Axes here. Translation
  // starts again at x, so channel RotationChannels takes Axes[0].
  if (channel < RotationChannels) return FormatText("%s (rotation %s)", ChannelName(channel), Axes[channel]);
  return FormatText("%s (translation %s)", ChannelName(channel), Axes[channel - RotationChannels]);
}

// Returns 0 to 180 degrees, or -1 where either length is zero or not finite. The inputs needn't be
// of unit length. For (0, 0, 0, 1) against (0, 0, 1, 0), difference and sum are both 2, atan2
// gives 45 degrees, and four times that is 180.
double RotationAngleDegrees(const double a[4], const double b[4]) {
  double lengthA = 0.0, lengthB = 0.0, dot = 0.0;
  for (int i = 0; i < 4; ++i) {
    lengthA += a[i] * a[i];
    lengthB += b[i] * b[i];
    dot += a[i] * b[i];
  }
  lengthA = std::sqrt(lengthA);
  lengthB = std::sqrt(lengthB);
  // The negated comparisons also catch a NaN length, for which a plain "<= 0.0" would be false.
  if (!(lengthA > 0.0) || !(lengthB > 0.0) || !std::isfinite(lengthA) || !std::isfinite(lengthB)) return -1.0;
  // q and -q are one rotation. The angle from the distance of the unit
  // quaternions, which keeps its precision where an arc cosine near 1 would not.
  const double sign = dot < 0.0 ? -1.0 : 1.0;
  double difference = 0.0, sum = 0.0;
  for (int i = 0; i < 4; ++i) {
    const double x = a[i] / lengthA, y = sign * b[i] / lengthB;
    difference += (x - y) * (x - y);
    sum += (x + y) * (x + y);
  }
  const double Pi = 3.14159265358979323846;
  // For unit vectors at an angle t, the two roots are 2 sin(t/2) and 2 cos(t/2), so atan2 gives
  // t/2. The rotation between the quaternions is 2t, hence the factor 4.
  return 4.0 * std::atan2(std::sqrt(difference), std::sqrt(sum)) * 180.0 / Pi;
}

namespace {

PairCheck CheckPairInto(const std::string& originalPath, const std::string& convertedPath, const std::string& relative,
                        bool keepDetail, TreeCheck* totals, uint64_t budget = PairMemoryBudget) {
  PairCheck pair;
  pair.relative = relative;
  const std::string* paths[2] = {&originalPath, &convertedPath};
  for (int side = 0; side < 2; ++side) {
    if (paths[side]->empty()) continue;
    std::error_code error;
    const uintmax_t size = fs::file_size(*paths[side], error);
    pair.present[side] = true;
    pair.size[side] = error ? 0 : static_cast<uint64_t>(size);
  }
  if (!pair.present[OriginalSide] || !pair.present[ConvertedSide]) {
    pair.status = PairStatus::Missing;
    pair.missingFrom = pair.present[OriginalSide] ? ConvertedSide : OriginalSide;
    return pair;
  }
  int32_t versions[2] = {0, 0};
  std::string why;
  const VersionRead originalRead = ReadVersion(originalPath, versions[OriginalSide], &why);
  if (originalRead == VersionRead::Unopenable || originalRead == VersionRead::Unreadable) {
    pair.detail = UnreadText("the original", originalRead, why);
    return pair;
  }
  const bool original2 = originalRead == VersionRead::Read && versions[OriginalSide] == Version2;
  if (!original2) {
    const std::string version = VersionText(originalRead, versions[OriginalSide]);
    if (SameBytes(originalPath, convertedPath)) {
      pair.status = PairStatus::LeftAlone;
      pair.detail = "not version 2 (" + version + ")";
    } else {
      pair.detail = "not version 2 in the original (" + version +
                    "), which the converter leaves alone, but the converted file differs from it";
    }
    return pair;
  }
  // The headers and every count first, with no samples kept; the samples
  // then a group of tracks at a time.
  KeepTracks none;
  DataFile before, after;
  std::string message;
  if (!LoadDataFile(originalPath, none, before, message)) {
    pair.status = PairStatus::Malformed;
    pair.detail = "the original is malformed: " + WithoutPath(message, originalPath);
    return pair;
  }
  pair.hasShape = true;
  pair.tracks = before.header.tracks.size();
  pair.frames = before.Frames();
  const VersionRead convertedRead = ReadVersion(convertedPath, versions[ConvertedSide], &why);
  if (convertedRead == VersionRead::Unopenable || convertedRead == VersionRead::Unreadable) {
    pair.detail = UnreadText("the converted file", convertedRead, why);
    return pair;
  }
  if (convertedRead == VersionRead::Read && versions[ConvertedSide] == Version2) {
    pair.status = PairStatus::NotConverted;
    pair.detail = SameBytes(originalPath, convertedPath) ? "version 2 on both sides, the same bytes"
                                                         : "version 2 on both sides, and the bytes differ";
    pair.converterFailure = ConverterFailure(originalPath);
    if (!pair.converterFailure.empty()) pair.detail += "; the converter fails on it: " + pair.converterFailure;
    return pair;
  }
  if (convertedRead == VersionRead::Short || versions[ConvertedSide] != Version3) {
    pair.detail = "the converted file is " + VersionText(convertedRead, versions[ConvertedSide]) +
                  (convertedRead == VersionRead::Read && versions[ConvertedSide] == 0
                       ? ": an overwrite in place that was stopped (the next run puts the old contents back)"
                       : "");
    return pair;
  }
  const uint32_t trackCount = static_cast<uint32_t>(before.header.tracks.size());
  const uint32_t group = TracksPerGroup(before.Frames(), budget);
  // A clip that fits at once is read once; a larger one is decoded first with no track kept.
  KeepTracks all;
  all.all = true;
  if (!LoadDataFile(convertedPath, group >= trackCount ? all : none, after, message)) {
    pair.detail = "the converted file can't be decoded: " + WithoutPath(message, convertedPath);
    return pair;
  }
  if (after.header.tracks.size() != before.header.tracks.size() || after.Frames() != before.Frames()) {
    pair.detail = FormatText("the files differ in shape: %zu tracks x %llu frames against %zu tracks x %llu frames",
                             before.header.tracks.size(), static_cast<unsigned long long>(before.Frames()),
                             after.header.tracks.size(), static_cast<unsigned long long>(after.Frames()));
    return pair;
  }
  if (keepDetail) pair.channelWorst.assign(trackCount, {});
  PairStatistics statistics;
  std::vector<float> samples;
  for (uint32_t first = 0; first < trackCount; first += group) {
    const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(trackCount, uint64_t{first} + group));
    if (!LoadTrackRange(originalPath, before, first, end, message) ||
        (group < trackCount && !LoadTrackRange(convertedPath, after, first, end, message))) {
      // Changed since it was first read: what was counted of it stays partial.
      pair.status = PairStatus::Failed;
      pair.detail = "the pair can't be read again: " + message;
      return pair;
    }
    ComparePairTracks(before, after, keepDetail, pair, totals, statistics, samples);
  }
  pair.compared = true;
  pair.status = pair.beyond == 0 ? PairStatus::Ok : PairStatus::Beyond;
  pair.grew = pair.size[ConvertedSide] > pair.size[OriginalSide];
  if (totals && statistics.hasValue) {
    // The converter's own comparisons: an equal value keeps the earlier file.
    RecordFileExtremes(totals->statistics, statistics.maxValue, statistics.minValue,
                       SidePath(*totals, ConvertedSide, relative));
  }
  return pair;
}

// Why the converter fails on a version-2 file: its own conversion into
// memory, with what it writes dropped group by group and the samples held
// within limits that keep the check's memory small (the result is the same).
// Empty when it converts.
std::string ConverterFailure(const std::string& path) {
  FILE* handle = OpenFile(path, "rb");
  if (!handle) return "";
  const int64_t size = OpenFileSize(handle);
  ConversionResult result;
  {
    InputStream in;
    AttachInput(in, handle);
    OutputStream out;
    StartOutput(out, nullptr);
    out.dropWritten = true;
    SampleTable table;
    table.budgetBytes = uint64_t{64} << 20;
    table.cachedBytes = uint64_t{16} << 20;
    result = ConvertStream(in, size, out, table);
  }
  std::fclose(handle);
  if (result.status != ConversionStatus::Failed) return "";
  if (result.failure == Failure::UnusableRotation) return "unusable rotation (the converter prints no reason line)";
  const char* text = FailureText(result.failure);
  return text ? text : "a failure";
}

// True when every file found on both sides is version 3 in the original and
// version 2 in the converted tree: the arguments given the wrong way round.
bool SeemSwapped(const TreeListing& original, const TreeListing& converted) {
  size_t both = 0;
  for (const auto& [relative, path] : original.paths) {
    auto other = converted.paths.find(relative);
    if (other == converted.paths.end()) continue;
    int32_t versions[2] = {0, 0};
    if (ReadVersion(path, versions[0]) != VersionRead::Read || versions[0] != Version3) return false;
    if (ReadVersion(other->second, versions[1]) != VersionRead::Read || versions[1] != Version2) return false;
    ++both;
  }
  return both > 0;
}

// "checked 120 of 618 files" on standard error, where it is a terminal, for
// a long check: rewritten in place at most a few times a second.
struct Progress {
  std::ostream* out;
  size_t total;
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  bool shown = false;
  Progress(std::ostream* out, size_t total) : out(out), total(total) {}
  void At(size_t done) {
    if (!out) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last < std::chrono::milliseconds(250)) return;
    last = now;
    *out << FormatText("\rchecked %zu of %zu files", done, total) << std::flush;
    shown = true;
  }
  void Done() {
    if (out && shown) *out << "\r" << std::string(48, ' ') << "\r" << std::flush;
  }
};

}  // namespace

PairCheck CheckPair(const std::string& originalPath, const std::string& convertedPath, const std::string& relative,
                    bool keepDetail) {
  return CheckPairInto(originalPath, convertedPath, relative, keepDetail, nullptr);
}

std::string SidePath(const TreeCheck& check, int side, const std::string& relative) {
  // Reads the directories stored in the check, so these have to be set first.
  return StartPrefix(check.directories[side], true) + relative;
}

bool CheckTrees(const std::string& originalDirectory, const std::string& convertedDirectory, bool keepDetail,
                TreeCheck& check, std::string& problem, std::ostream* progress, uint64_t pairBudget) {
  check = TreeCheck();
  check.directories[OriginalSide] = originalDirectory;
  check.directories[ConvertedSide] = convertedDirectory;
  for (const std::string& directory : check.directories) {
    // One that can't be looked at is told as a directory that can't be listed.
    problem = StartDirectoryProblem(directory);
    if (!problem.empty()) return false;
  }
  const TreeListing original = ListTree(originalDirectory, OriginalSide, check);
  const TreeListing converted = ListTree(convertedDirectory, ConvertedSide, check);
  std::vector<std::string> order = original.order;
  for (const std::string& relative : converted.order)
    if (!original.paths.count(relative)) order.push_back(relative);

  if (SeemSwapped(original, converted)) {
    problem = "the trees seem given the wrong way round: every data file of " + originalDirectory +
              " is at version 3 and every one of " + convertedDirectory +
              " at version 2; the copy made before the conversion comes first";
    return false;
  }
  // The directories that can't be listed, relative to their trees.
  std::vector<std::string> unlisted[2];
  const std::string* prefixes[2] = {&original.prefix, &converted.prefix};
  for (const UnlistedDirectory& directory : check.unlisted)
    if (directory.path.compare(0, prefixes[directory.side]->size(), *prefixes[directory.side]) == 0)
      unlisted[directory.side].push_back(directory.path.substr(prefixes[directory.side]->size()));

  check.pairs.reserve(order.size());
  Progress shown(progress, order.size());
  for (const std::string& relative : order) {
    shown.At(check.pairs.size());
    auto left = original.paths.find(relative);
    auto right = converted.paths.find(relative);
    check.pairs.push_back(CheckPairInto(left == original.paths.end() ? std::string() : left->second,
                                        right == converted.paths.end() ? std::string() : right->second, relative,
                                        keepDetail, &check, pairBudget));
    PairCheck& pair = check.pairs.back();
    if (pair.status == PairStatus::Missing) {
      // Not missing where its directory on the other side was never seen.
      for (const std::string& directory : unlisted[pair.missingFrom]) {
        if (relative.compare(0, directory.size(), directory) != 0) continue;
        pair.status = PairStatus::NotChecked;
        pair.detail = "in " + SidePath(check, pair.missingFrom, directory) + ", which can't be listed";
        pair.missingFrom = -1;
        break;
      }
    }
    check.counts[static_cast<int>(pair.status)] += 1;
    if (pair.status == PairStatus::Missing) check.missing[pair.missingFrom] += 1;
    if (!pair.compared) continue;
    check.grew += pair.grew;
    // Those beyond their bound are told as such.
    check.nearBound += pair.status == PairStatus::Ok && pair.unusual.fraction > NearBound;
    for (int side = 0; side < 2; ++side) check.bytes[side] += pair.size[side];
    for (int kind = 0; kind < 2; ++kind) {
      if (pair.worst[kind].fraction > check.worst[kind].fraction) {
        check.worst[kind] = pair.worst[kind];
        check.worstPath[kind] = relative;
      }
    }
    if (pair.angle.degrees > check.angle.degrees) {
      check.angle = pair.angle;
      check.anglePath = relative;
    }
  }
  shown.Done();
  // The converter stops at the first file it fails on: the version-2 files
  // after it that would convert were never reached.
  const PairCheck* stop = nullptr;
  for (PairCheck& pair : check.pairs) {
    if (pair.status != PairStatus::NotConverted) continue;
    if (!pair.converterFailure.empty()) {
      if (!stop) stop = &pair;
    } else if (stop && pair.present[OriginalSide]) {
      check.counts[static_cast<int>(PairStatus::NotConverted)] -= 1;
      check.counts[static_cast<int>(PairStatus::NotReached)] += 1;
      pair.status = PairStatus::NotReached;
      pair.detail = "version 2 on both sides; the run stopped before it, at " + stop->relative + " (" +
                    stop->converterFailure + ")";
    }
  }
  // The converter's interval figures, in its own 32-bit counters.
  RunStatistics& s = check.statistics;
  for (int kind = 0; kind < 2; ++kind) {
    uint64_t count = 0, frames = 0;
    int32_t longest = 0;
    for (int length = 0; length <= MaxIntervalFrames; ++length) {
      const uint64_t n = check.intervalLengths[kind][length];
      count += n;
      frames += n * static_cast<uint64_t>(length);
      if (n > 0) longest = length;
    }
    (kind == CompressedKind ? s.compressedIntervals : s.dataIntervals) = static_cast<int32_t>(count);
    (kind == CompressedKind ? s.compressedFrames : s.dataFrames) = static_cast<int32_t>(frames);
    (kind == CompressedKind ? s.maxCompressedFrames : s.maxDataFrames) = longest;
  }
  return true;
}

// Returns 0 only if no pair has a failing status, every directory could be listed and no leftovers
// were found. Two trees without data files pass on the same terms.
int TreeExitStatus(const TreeCheck& check) {
  for (int status = 0; status < PairStatusCount; ++status)
    if (check.counts[status] > 0 && IsFailure(static_cast<PairStatus>(status))) return 1;
  return check.unlisted.empty() && check.leftovers.empty() ? 0 : 1;
}

// Taken from the exit status, so the word and the status can't disagree.
const char* VerdictWord(const TreeCheck& check) { return TreeExitStatus(check) == 0 ? "PASS" : "FAIL"; }

namespace {

// Only 1 takes the singular; 0 takes the plural, as in "0 files converted within their bounds".
std::string Count(uint64_t n, const char* one, const char* many) {
  return FormatText("%llu %s", static_cast<unsigned long long>(n), n == 1 ? one : many);
}

}  // namespace

std::string VerdictReason(const TreeCheck& check) {
  std::vector<std::string> parts;
  auto add = [&](uint64_t n, const char* one, const char* many) {
    if (n > 0) parts.push_back(Count(n, one, many));
  };
  add(check.counts[static_cast<int>(PairStatus::Beyond)], "file beyond its bounds", "files beyond their bounds");
  if (check.counts[static_cast<int>(PairStatus::Missing)] > 0) {
    std::string missing = Count(check.counts[static_cast<int>(PairStatus::Missing)], "missing", "missing");
    std::vector<std::string> sides;
    for (int side : {ConvertedSide, OriginalSide})
      if (check.missing[side] > 0)
        sides.push_back(FormatText("%llu from %s", static_cast<unsigned long long>(check.missing[side]),
                                   side == OriginalSide ? "the original" : "the converted tree"));
    missing += " (" + sides[0] + (sides.size() > 1 ? ", " + sides[1] : std::string()) + ")";
    parts.push_back(missing);
  }
  add(check.counts[static_cast<int>(PairStatus::NotConverted)], "not converted", "not converted");
  add(check.counts[static_cast<int>(PairStatus::NotReached)], "not reached", "not reached");
  add(check.counts[static_cast<int>(PairStatus::Failed)], "failed", "failed");
  add(check.counts[static_cast<int>(PairStatus::Malformed)], "malformed original", "malformed originals");
  add(check.counts[static_cast<int>(PairStatus::NotChecked)], "not checked", "not checked");
  add(check.unlisted.size(), "directory can't be listed", "directories can't be listed");
  add(check.leftovers.size(), "leftover of a run", "leftovers of runs");
  if (parts.empty()) {
    const uint64_t converted = check.counts[static_cast<int>(PairStatus::Ok)];
    std::string text = Count(converted, "file converted within its bounds", "files converted within their bounds");
    const uint64_t alone = check.counts[static_cast<int>(PairStatus::LeftAlone)];
    if (alone > 0) text += ", " + Count(alone, "left alone", "left alone");
    return text;
  }
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) text += (i == 0 ? "" : ", ") + parts[i];
  return text;
}

// Needs a check that CheckTrees has finished, since the interval figures are filled in only at its
// end.
std::string RecomputedReport(const TreeCheck& check) {
  // The converter's own report code, over the recomputed figures.
  return ReportText(check.statistics);
}

bool CheckTreesOrSay(const std::string& originalDirectory, const std::string& convertedDirectory, TreeCheck& check,
                     std::ostream& err) {
  std::string problem;
  // Progress only where a person watches standard error.
  std::ostream* progress = &err == &std::cerr && StandardErrorIsTerminal() ? &err : nullptr;
  if (CheckTrees(originalDirectory, convertedDirectory, false, check, problem, progress)) return true;
  SayFailure(err, problem);
  return false;
}
