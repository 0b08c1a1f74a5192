// The check of a converted tree against its original: the walk of both
// trees, one pass over each pair of data files, and the tree's totals.
#include "inspect/TreeCheck.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <set>

#include "convert/Segmentation.h"
#include "convert/TemporaryFile.h"
#include "convert/Report.h"
#include "convert/TreeWalk.h"
#include "inspect/Text.h"
#include "platform/Platform.h"

namespace {

namespace fs = std::filesystem;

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

// The names that runs leave, in every directory below prefix that can be
// listed, links to directories followed and each directory looked at once.
void FindLeftovers(const std::string& prefix, int side, std::set<FileIdentity>& visited, TreeCheck& check) {
  Directory directory;
  // Adds nothing for a directory that can't be opened, and likewise below for one not listed to
  // the end: the unlisted directories are recorded in ListTree, from the converter's walk.
  if (!OpenDirectory(prefix, directory)) return;
  FileIdentity identity;
  // A second arrival at the same directory ends here, which is what stops links that lead back up
  // the tree from recursing without end. Where no identity can be had, the directory is searched
  // all the same.
  if (GetDirectoryIdentity(directory, identity) && !visited.insert(identity).second) {
    CloseDirectory(directory);
    return;
  }
  std::vector<DirectoryEntry> entries;
  const ListingStatus status = ListDirectory(directory, entries);
  // Closed before the recursion below, so that a deep tree doesn't keep one directory open for
  // each level.
  CloseDirectory(directory);
  if (status != ListingStatus::Complete) return;
  for (const DirectoryEntry& entry : entries) {
    if (entry.name == TempFileName || entry.name.compare(0, sizeof LeftoverPrefix - 1, LeftoverPrefix) == 0)
      check.leftovers.push_back({side, prefix + entry.name, LeftoverWhat(entry.name)});
  }
  // A second loop, so that the leftovers of a directory are listed ahead of those in its
  // subdirectories.
  for (const DirectoryEntry& entry : entries) {
    // Following ".." would lead out of the tree that is being checked.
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
    // An unlisted directory doesn't stop the walk, but TreeExitStatus fails the tree for it.
    if (entry.status == DryRunStatus::Unlisted) {
      check.unlisted.push_back({side, entry.path, "can't list: " + entry.reason});
      continue;
    }
    if (entry.status != DryRunStatus::Named) continue;
    // Only regular files (or links to one) are data files: the converter
    // skips anything else, and a FIFO would never answer a read.
    std::error_code error;
    // The overload with an error code doesn't throw. A path whose status can't be read gives a
    // type other than regular and is passed over like any other non-file.
    if (!fs::is_regular_file(fs::status(entry.path, error))) continue;
    // With the prefix "a/", the path "a/x/1" becomes "x/1". This relies on the walk's paths
    // starting with the very prefix it was given.
    const std::string relative = entry.path.substr(listing.prefix.size());
    // A relative path that turns up again is not added to the order, so CheckTrees makes one pair
    // of it.
    if (listing.paths.emplace(relative, entry.path).second) listing.order.push_back(relative);
  }
  // Fresh for each tree: a directory that both trees reach through links is searched once for each
  // side.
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

// Short is kept apart from Unopenable because a file under 4 bytes can still be compared byte by
// byte and found left alone, while one that can't be opened ends the check.
enum class VersionRead { Read, Short, Unopenable };

// Sets version only when it returns Read; otherwise the caller's value stays, which is 0 in
// CheckPairInto.
VersionRead ReadVersion(const std::string& path, int32_t& version) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return VersionRead::Unopenable;
  uint8_t bytes[4];
  if (!file.read(reinterpret_cast<char*>(bytes), sizeof bytes)) return VersionRead::Short;
  version = static_cast<int32_t>(LoadU32(bytes));
  return VersionRead::Read;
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

// The comparison is strict, so of equal fractions the first one offered stays. ComparePair offers
// them by track, then channel, then frame.
void Consider(WorstError& worst, double fraction, const ValueCheck& value, uint32_t track, int channel, uint64_t frame,
              const std::string& name) {
  // Counts every value offered, those with a NaN fraction included.
  worst.values += 1;
  // A NaN fraction never becomes the worst.
  if (fraction > worst.fraction) {
    worst.fraction = fraction;
    worst.error = value.error;
    worst.bound = value.bound;
    worst.track = track;
    worst.channel = channel;
    worst.frame = frame;
    worst.trackName = name;
  }
}

// A NaN sample stored as 0 has no error; any other error is taken against its bound.
double Fraction(const ValueCheck& value) { return value.bound > 0.0 ? value.error / value.bound : INFINITY; }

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

// The value pass over a converted pair: every value against its bound, the
// rotations' angles, the intervals and the values the converter's report
// sees (a compressed interval's mean, each data value).
void ComparePair(const DataFile& before, const DataFile& after, bool keepDetail, PairCheck& pair, TreeCheck* totals,
                 PairStatistics& statistics) {
  // The counts of the original serve for both files: CheckPairInto returns earlier if the shapes
  // differ, and loads both with all their tracks.
  const uint32_t trackCount = static_cast<uint32_t>(before.header.tracks.size());
  const uint64_t frames = before.Frames();
  if (keepDetail) pair.channelWorst.assign(trackCount, {});
  // One buffer reused by every channel. It has to be filled for all frames before the interval
  // loop reads from it.
  std::vector<float> samples(frames);
  for (uint32_t t = 0; t < trackCount; ++t) {
    const LoadedTrack* source = before.Track(t);
    const LoadedTrack* result = after.Track(t);
    const std::string& name = after.header.tracks[t].name;
    for (int c = 0; c < ChannelsPerTrack; ++c) {
      const float scale = ChannelScale(after, c);
      const int kind = c < RotationChannels ? RotationKind : TranslationKind;
      const DecodedChannel& channel = result->decoded.channels[c];
      WorstError channelWorst;
      bool channelBeyond = false;
      for (uint64_t f = 0; f < frames; ++f) {
        // The source values exactly as the converter reads them, in single precision.
        samples[f] = static_cast<float>(ChannelValue(before, *source, f, c));
        const ValueCheck value = CheckValue(channel.quantized[f], scale, after.tolerance, samples[f]);
        const double fraction = Fraction(value);
        Consider(pair.worst[kind], fraction, value, t, c, f, name);
        Consider(channelWorst, fraction, value, t, c, f, name);
        if (!value.within) {
          // Has to be tested before the count goes up: only the first value out of bounds finds it
          // at 0.
          if (pair.beyond == 0) Consider(pair.firstBeyond, fraction, value, t, c, f, name);
          pair.beyond += 1;
          channelBeyond = true;
        }
      }
      // A value can be out of bounds although the worst fraction is no more than 1, as a NaN
      // fraction never becomes the worst. Infinity then keeps the channel from looking as if it
      // were within its bounds.
      if (keepDetail) pair.channelWorst[t][c] = channelBeyond && channelWorst.fraction <= 1.0 ? INFINITY : channelWorst.fraction;
      // Counts one channel by its worst value, not each value; a channel without frames has none
      // and is left out.
      if (totals && frames > 0) totals->fractionHistogram[FractionBin(channelWorst.fraction, channelBeyond)] += 1;
      for (const DecodedInterval& interval : channel.intervals) {
        const int intervalKind = interval.compressed ? CompressedKind : DataKind;
        pair.intervals[intervalKind] += 1;
        // Lengths above MaxIntervalFrames share the last slot, which keeps the index inside the
        // table.
        if (totals) totals->intervalLengths[intervalKind][std::min<int>(interval.frames, MaxIntervalFrames)] += 1;
        const float* values = samples.data() + interval.firstFrame;
        if (interval.compressed) {
          // The converter's mean, as its search forms it.
          Note(statistics, static_cast<float>(ChannelMean(values, interval.frames)));
        } else {
          for (uint32_t i = 0; i < interval.frames; ++i) Note(statistics, values[i]);
        }
      }
    }
    // A pass of its own, since an angle needs all the rotation components of one frame, while the
    // loop above goes channel by channel.
    for (uint64_t f = 0; f < frames; ++f) {
      double original[4], decoded[4];
      for (int c = 0; c < RotationChannels; ++c) {
        // Taken without the rounding to single precision that the samples above go through.
        original[c] = ChannelValue(before, *source, f, c);
        decoded[c] = ChannelValue(after, *result, f, c);
      }
      const double degrees = RotationAngleDegrees(original, decoded);
      // The -1 returned for a quaternion without a usable length is below every real angle, so it
      // can't replace one.
      if (degrees > pair.angle.degrees) pair.angle = WorstAngle{degrees, t, f, name};
    }
  }
}

}  // namespace

// Without a default label, compilers that check enum switches can point out a status that has no
// word here. The "?" is left for values outside the enum.
const char* StatusWord(PairStatus status) {
  switch (status) {
    case PairStatus::Ok: return "ok";
    case PairStatus::Beyond: return "beyond";
    case PairStatus::NotConverted: return "not-converted";
    case PairStatus::LeftAlone: return "left-alone";
    case PairStatus::Missing: return "missing";
    case PairStatus::Malformed: return "malformed";
    case PairStatus::Failed: return "failed";
  }
  return "?";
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

// Goes from the cheapest test to the dearest and returns at the first that settles the pair.
// Returns that set only the detail leave the status that a new PairCheck starts with. Nothing is
// added to totals unless the pair gets as far as ComparePair.
PairCheck CheckPairInto(const std::string& originalPath, const std::string& convertedPath, const std::string& relative,
                        bool keepDetail, DataFile* keepBefore, DataFile* keepAfter, TreeCheck* totals) {
  PairCheck pair;
  pair.relative = relative;
  const std::string* paths[2] = {&originalPath, &convertedPath};
  for (int side = 0; side < 2; ++side) {
    // An empty path is how CheckTrees says that this side has no such file.
    if (paths[side]->empty()) continue;
    std::error_code error;
    const uintmax_t size = fs::file_size(*paths[side], error);
    pair.present[side] = true;
    // A size that can't be read counts as 0, but the file still counts as present.
    pair.size[side] = error ? 0 : static_cast<uint64_t>(size);
  }
  if (!pair.present[OriginalSide] || !pair.present[ConvertedSide]) {
    pair.status = PairStatus::Missing;
    pair.missingFrom = pair.present[OriginalSide] ? ConvertedSide : OriginalSide;
    return pair;
  }
  int32_t versions[2] = {0, 0};
  const VersionRead originalRead = ReadVersion(originalPath, versions[OriginalSide]);
  if (originalRead == VersionRead::Unopenable) {
    pair.detail = "the original can't be opened";
    return pair;
  }
  const bool original2 = originalRead == VersionRead::Read && versions[OriginalSide] == Version2;
  if (!original2) {
    const std::string version = VersionText(originalRead, versions[OriginalSide]);
    // Leaving a file alone means leaving its bytes alone, so a copy that differs is not accepted,
    // whatever its version.
    if (SameBytes(originalPath, convertedPath)) {
      pair.status = PairStatus::LeftAlone;
      pair.detail = "not version 2 (" + version + ")";
    } else {
      pair.detail = "not version 2 in the original (" + version +
                    "), which the converter leaves alone, but the converted file differs from it";
    }
    return pair;
  }
  KeepTracks all;
  all.all = true;
  DataFile localBefore, localAfter;
  // The caller's objects are filled where given, so that the loaded data outlives this call;
  // otherwise the local ones go at its end.
  DataFile& before = keepBefore ? *keepBefore : localBefore;
  DataFile& after = keepAfter ? *keepAfter : localAfter;
  std::string message;
  if (!LoadDataFile(originalPath, all, before, message)) {
    pair.status = PairStatus::Malformed;
    pair.detail = "the original is malformed: " + WithoutPath(message, originalPath);
    return pair;
  }
  // Set only once the original has loaded, as the track and frame counts are taken from it. Later
  // returns keep them, even if the converted file proves unreadable.
  pair.hasShape = true;
  pair.tracks = before.header.tracks.size();
  pair.frames = before.Frames();
  const VersionRead convertedRead = ReadVersion(convertedPath, versions[ConvertedSide]);
  if (convertedRead == VersionRead::Unopenable) {
    pair.detail = "the converted file can't be opened";
    return pair;
  }
  if (convertedRead == VersionRead::Read && versions[ConvertedSide] == Version2) {
    pair.status = PairStatus::NotConverted;
    // The comparison only chooses the wording; the status is NotConverted either way.
    pair.detail = SameBytes(originalPath, convertedPath) ? "version 2 on both sides, the same bytes"
                                                         : "version 2 on both sides, and the bytes differ";
    return pair;
  }
  // A short file leaves its version at 0, the same number as a stopped overwrite, so the text
  // below asks for a version that was really read before it names one.
  if (convertedRead == VersionRead::Short || versions[ConvertedSide] != Version3) {
    pair.detail = "the converted file is " + VersionText(convertedRead, versions[ConvertedSide]) +
                  (convertedRead == VersionRead::Read && versions[ConvertedSide] == 0
                       ? ": an overwrite in place that was stopped (the next run puts the old contents back)"
                       : "");
    return pair;
  }
  if (!LoadDataFile(convertedPath, all, after, message)) {
    pair.detail = "the converted file can't be decoded: " + WithoutPath(message, convertedPath);
    return pair;
  }
  // ComparePair indexes the converted file by the original's counts, so unequal shapes have to
  // stop here.
  if (after.header.tracks.size() != before.header.tracks.size() || after.Frames() != before.Frames()) {
    pair.detail = FormatText("the files differ in shape: %zu tracks x %llu frames against %zu tracks x %llu frames",
                             before.header.tracks.size(), static_cast<unsigned long long>(before.Frames()),
                             after.header.tracks.size(), static_cast<unsigned long long>(after.Frames()));
    return pair;
  }
  pair.compared = true;
  PairStatistics statistics;
  ComparePair(before, after, keepDetail, pair, totals, statistics);
  pair.status = pair.beyond == 0 ? PairStatus::Ok : PairStatus::Beyond;
  pair.grew = pair.size[ConvertedSide] > pair.size[OriginalSide];
  // A pair without any number in it, having no frames or only NaN, has no extremes to record.
  if (totals && statistics.hasValue) {
    // The converter's own comparisons: an equal value keeps the earlier file.
    RecordFileExtremes(totals->statistics, statistics.maxValue, statistics.minValue,
                       SidePath(*totals, ConvertedSide, relative));
  }
  return pair;
}

}  // namespace

PairCheck CheckPair(const std::string& originalPath, const std::string& convertedPath, const std::string& relative,
                    bool keepDetail, DataFile* before, DataFile* after) {
  // Without totals, checking a single pair leaves the figures of a tree unchanged.
  return CheckPairInto(originalPath, convertedPath, relative, keepDetail, before, after, nullptr);
}

std::string SidePath(const TreeCheck& check, int side, const std::string& relative) {
  // Reads the directories stored in the check, so these have to be set first.
  return StartPrefix(check.directories[side], true) + relative;
}

bool CheckTrees(const std::string& originalDirectory, const std::string& convertedDirectory, bool keepDetail,
                TreeCheck& check, std::string& problem) {
  check = TreeCheck();
  // Stored before any pair is checked, because CheckPairInto builds the paths for the file
  // extremes from them through SidePath.
  check.directories[OriginalSide] = originalDirectory;
  check.directories[ConvertedSide] = convertedDirectory;
  for (const std::string& directory : check.directories) {
    // An empty argument is the root, as for the converter.
    const fs::path path = directory.empty() ? fs::path("/") : fs::path(directory);
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (status.type() == fs::file_type::not_found) {
      problem = directory + ": no such directory";
      return false;
    }
    // One that can't be looked at is told as a directory that can't be listed.
    if (!error && status.type() != fs::file_type::directory) {
      problem = directory + ": not a directory";
      return false;
    }
  }
  const TreeListing original = ListTree(originalDirectory, OriginalSide, check);
  const TreeListing converted = ListTree(convertedDirectory, ConvertedSide, check);
  // The original's files come first, then those found only in the converted tree: a, c against a,
  // b, c gives a, c, b. The order also settles ties, as the earlier pair keeps an equal worst
  // value.
  std::vector<std::string> order = original.order;
  for (const std::string& relative : converted.order)
    if (!original.paths.count(relative)) order.push_back(relative);

  check.pairs.reserve(order.size());
  for (const std::string& relative : order) {
    auto left = original.paths.find(relative);
    auto right = converted.paths.find(relative);
    check.pairs.push_back(CheckPairInto(left == original.paths.end() ? std::string() : left->second,
                                        right == converted.paths.end() ? std::string() : right->second, relative,
                                        keepDetail, nullptr, nullptr, &check));
    const PairCheck& pair = check.pairs.back();
    check.counts[static_cast<int>(pair.status)] += 1;
    if (pair.status == PairStatus::Missing) check.missing[pair.missingFrom] += 1;
    // From here on only pairs whose values were compared count, so the byte totals of both sides
    // cover the same files.
    if (!pair.compared) continue;
    check.grew += pair.grew;
    // Those beyond their bound are told as such.
    check.nearBound += pair.status == PairStatus::Ok && pair.WorstFraction() > NearBound;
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
  // The converter's interval figures, in its own 32-bit counters.
  RunStatistics& s = check.statistics;
  // Works the totals out from the table of lengths that ComparePair filled. Three intervals of 5
  // frames and two of 8 give a count of 5, 31 frames and a longest of 8.
  for (int kind = 0; kind < 2; ++kind) {
    uint64_t count = 0, frames = 0;
    int32_t longest = 0;
    // Runs up to and including MaxIntervalFrames, the slot that the longest intervals use.
    for (int length = 0; length <= MaxIntervalFrames; ++length) {
      const uint64_t n = check.intervalLengths[kind][length];
      count += n;
      frames += n * static_cast<uint64_t>(length);
      // The lengths rise, so the last one in use is the longest; with no intervals it stays 0.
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

// Gathers one part for each kind of trouble that makes TreeExitStatus return 1. A new failing
// status needs a part here as well, or a failed tree would be described as converted within its
// bounds.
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
    // There is a first side whenever this is reached, since CheckTrees counts every missing pair
    // under one side too. Two from the converted tree and one from the original read "3 missing (2
    // from the converted tree, 1 from the original)".
    missing += " (" + sides[0] + (sides.size() > 1 ? ", " + sides[1] : std::string()) + ")";
    parts.push_back(missing);
  }
  add(check.counts[static_cast<int>(PairStatus::NotConverted)], "not converted", "not converted");
  add(check.counts[static_cast<int>(PairStatus::Failed)], "failed", "failed");
  add(check.counts[static_cast<int>(PairStatus::Malformed)], "malformed original", "malformed originals");
  add(check.unlisted.size(), "directory can't be listed", "directories can't be listed");
  add(check.leftovers.size(), "leftover of a run", "leftovers of runs");
  // No part means that the tree passed, so the files that went well are told instead.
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

// Keeps no figures for single channels. False means that one of the directories was missing or not
// a directory, and no pair was checked; trees that were compared and failed still give true, with
// the verdict left to TreeExitStatus.
bool CheckTreesOrSay(const std::string& originalDirectory, const std::string& convertedDirectory, TreeCheck& check,
                     std::ostream& err) {
  std::string problem;
  if (CheckTrees(originalDirectory, convertedDirectory, false, check, problem)) return true;
  err << "ZorInspect: " << problem << "\n";
  return false;
}
