// ZorInspect --json --compare-trees: the facts of the check as one JSON
// document, one line per file, in the schema the scan's document shares
// (docs/json.md), written by inspect/Json.h.
#include <cmath>

#include "convert/run/TreeWalk.h"
#include "inspect/Json.h"
#include "inspect/Text.h"
#include "inspect/TreeCheck.h"

namespace {

// Turns a finished TreeCheck into the text of one JSON document and reads no tree itself. TreeJson
// is the way in: it builds a list of ready-made objects for the pairs, the unlisted directories
// and the leftovers, then a summary from the totals the check already holds. FileObject writes one
// pair, and ErrorObject and AngleObject serve both a single file and the whole tree. A fact that
// does not apply to a file is written as null or, for the members that need a value-by-value
// comparison, left out.
const char* SideWord(int side) { return side == OriginalSide ? "original" : "converted"; }

// Takes the new size first: 200 bytes after and 400 before give 0.5. An empty original gives NaN
// in place of a division by zero.
double Ratio(uint64_t after, uint64_t before) {
  return before > 0 ? static_cast<double>(after) / static_cast<double>(before) : NAN;
}

// Gives null when no value was compared or the fraction is still negative, so callers need no
// check of their own. An empty path leaves the member out: a file's object already names its path,
// while the summary has to say which file the error is in.
std::string ErrorObject(const WorstError& worst, const std::string& path) {
  if (worst.values == 0 || worst.fraction < 0.0) return "null";
  JsonObject object;
  if (!path.empty()) object.AddText("path", path);
  object.AddNumber("fraction", worst.fraction);
  object.AddNumber("error", worst.error);
  object.AddNumber("bound", worst.bound);
  object.AddInteger("track", worst.track);
  object.AddText("trackName", worst.trackName);
  object.AddText("channel", ChannelName(worst.channel));
  object.AddInteger("frame", worst.frame);
  return object.End();
}

// A negative angle means that none was measured and gives null; 0 degrees is a real result and
// gives an object.
std::string AngleObject(const WorstAngle& angle, const std::string& path) {
  if (angle.degrees < 0.0) return "null";
  JsonObject object;
  if (!path.empty()) object.AddText("path", path);
  object.AddNumber("degrees", angle.degrees);
  object.AddInteger("track", angle.track);
  object.AddText("trackName", angle.trackName);
  object.AddInteger("frame", angle.frame);
  return object.End();
}

// Three counts 3, 0 and 5 give "[3, 0, 5]", and a size of 0 gives "[]". The caller must pass the
// array's true length, since a pointer does not carry it.
std::string Counts(const uint64_t* counts, size_t size) {
  std::string text = "[";
  for (size_t i = 0; i < size; ++i) text += FormatText("%s%llu", i == 0 ? "" : ", ", static_cast<unsigned long long>(counts[i]));
  return text + "]";
}

// The members every file has in both documents, then the check's own.
std::string FileObject(const PairCheck& pair) {
  JsonObject object;
  object.AddText("path", pair.relative);
  object.AddText("status", StatusWord(pair.status));
  if (pair.detail.empty()) {
    object.AddNull("reason");
  } else {
    object.AddText("reason", pair.detail);
  }
  // A size is written only for a side that has the file, so that an absent file reads as null and
  // not as an empty one.
  object.Add("bytes", pair.present[OriginalSide] ? JsonInteger(pair.size[OriginalSide]) : "null");
  object.Add("bytesAfter", pair.present[ConvertedSide] ? JsonInteger(pair.size[ConvertedSide]) : "null");
  const bool both = pair.present[OriginalSide] && pair.present[ConvertedSide];
  object.AddNumber("ratio", both ? Ratio(pair.size[ConvertedSide], pair.size[OriginalSide]) : NAN);
  object.Add("tracks", pair.hasShape ? JsonInteger(pair.tracks) : "null");
  object.Add("frames", pair.hasShape ? JsonInteger(pair.frames) : "null");
  object.Add("missingFrom", pair.status == PairStatus::Missing ? JsonString(SideWord(pair.missingFrom)) : "null");
  object.AddBool("compared", pair.compared);
  // These members are absent, not null, when the pair was not compared, so a reader of the
  // document has to look at "compared" before using them.
  if (pair.compared) {
    object.AddBool("grew", pair.grew);
    object.AddInteger("compressedIntervals", pair.intervals[CompressedKind]);
    object.AddInteger("dataIntervals", pair.intervals[DataKind]);
    object.AddInteger("values", pair.worst[RotationKind].values + pair.worst[TranslationKind].values);
    object.AddInteger("beyond", pair.beyond);
    object.Add("firstBeyond", pair.beyond > 0 ? ErrorObject(pair.firstBeyond, "") : "null");
    object.Add("rotation", ErrorObject(pair.worst[RotationKind], ""));
    object.Add("angle", AngleObject(pair.angle, ""));
    object.Add("translation", ErrorObject(pair.worst[TranslationKind], ""));
    object.AddText("worstKind", pair.WorstKind() == RotationKind ? "rotation" : "translation");
  }
  return object.End();
}

// TreeCheck keeps the walk's "can't list: " before the system's reason; the
// documents give the system's reason alone, as the scan's does.
std::string SystemReason(const std::string& reason) {
  // "can't list: Permission denied" becomes "Permission denied". A reason without this lead, or
  // shorter than it, comes back unchanged. The lead has to stay the same text as the walk writes.
  const std::string lead = "can't list: ";
  return reason.compare(0, lead.size(), lead) == 0 ? reason.substr(lead.size()) : reason;
}

}  // namespace

// The objects are finished as strings first and joined at the end, so the order of the members in
// the document is set by the last expression and not by the order of the work above it.
std::string TreeJson(const TreeCheck& check) {
  // Every path is relative to its tree's root, which is the start prefix the walk builds on.
  const std::string roots[2] = {StartPrefix(check.directories[OriginalSide], true),
                                StartPrefix(check.directories[ConvertedSide], true)};
  JsonObject rootObject;
  rootObject.AddText("original", roots[OriginalSide]);
  rootObject.AddText("converted", roots[ConvertedSide]);

  std::vector<std::string> files, unlisted, leftovers;
  for (const PairCheck& pair : check.pairs) files.push_back(FileObject(pair));
  for (const UnlistedDirectory& directory : check.unlisted) {
    JsonObject object;
    object.AddText("tree", SideWord(directory.side));
    // The side picks the root as well as the word, so a path is always cut against the tree it was
    // found in.
    object.AddText("path", RelativeTo(directory.path, roots[directory.side]));
    object.AddText("reason", SystemReason(directory.reason));
    unlisted.push_back(object.End());
  }
  for (const Leftover& leftover : check.leftovers) {
    JsonObject object;
    object.AddText("tree", SideWord(leftover.side));
    object.AddText("path", RelativeTo(leftover.path, roots[leftover.side]));
    object.AddText("what", leftover.what);
    leftovers.push_back(object.End());
  }

  JsonObject counts;
  // Every status gets a member, also with a count of 0. The cast relies on the statuses being
  // numbered from 0 without gaps up to PairStatusCount.
  for (int status = 0; status < PairStatusCount; ++status)
    counts.AddInteger(StatusWord(static_cast<PairStatus>(status)), check.counts[status]);
  JsonObject missing;
  missing.AddInteger("original", check.missing[OriginalSide]);
  missing.AddInteger("converted", check.missing[ConvertedSide]);
  JsonObject lengths;
  // One entry more than MaxIntervalFrames, so that the index can be the length itself, from 0
  // through the largest.
  lengths.Add("compressed", Counts(check.intervalLengths[CompressedKind], MaxIntervalFrames + 1));
  lengths.Add("data", Counts(check.intervalLengths[DataKind], MaxIntervalFrames + 1));

  // The members every summary has in both documents, then the check's own.
  JsonObject summary;
  summary.AddText("verdict", VerdictWord(check));
  summary.AddText("reason", VerdictReason(check));
  summary.AddInteger("exitStatus", static_cast<uint64_t>(TreeExitStatus(check)));
  summary.AddInteger("files", check.pairs.size());
  summary.Add("counts", counts.End());
  summary.AddInteger("unlisted", check.unlisted.size());
  summary.AddInteger("bytes", check.bytes[OriginalSide]);
  summary.AddInteger("bytesAfter", check.bytes[ConvertedSide]);
  summary.AddNumber("ratio", Ratio(check.bytes[ConvertedSide], check.bytes[OriginalSide]));
  // The converter printed its report with the converted tree's paths.
  summary.Add("report", JsonReport(check.statistics, roots[ConvertedSide]));
  summary.Add("missingFrom", missing.End());
  summary.AddInteger("leftovers", check.leftovers.size());
  summary.AddInteger("grew", check.grew);
  summary.AddInteger("nearBound", check.nearBound);
  // The threshold goes out beside the count of files above it, so that a reader need not know it
  // beforehand.
  summary.AddNumber("nearBoundFraction", NearBound);
  summary.Add("worstRotation", ErrorObject(check.worst[RotationKind], check.worstPath[RotationKind]));
  summary.Add("worstTranslation", ErrorObject(check.worst[TranslationKind], check.worstPath[TranslationKind]));
  summary.Add("largestAngle", AngleObject(check.angle, check.anglePath));
  summary.Add("fractionHistogram", Counts(check.fractionHistogram, FractionBins));
  summary.Add("intervalLengths", lengths.End());

  // The outer object is put together by hand, so that line breaks fall between its large members.
  // The parts inserted here are already JSON and must not be quoted again.
  return FormatText("{\"schema\": %d, \"command\": \"compare-trees\", \"roots\": ", JsonSchemaVersion) +
         rootObject.End() + ",\n\"files\": " + JsonLines(files) + ",\n\"unlisted\": " + JsonLines(unlisted) +
         ",\n\"leftovers\": " + JsonLines(leftovers) + ",\n\"summary\": " + summary.End() + "}\n";
}
