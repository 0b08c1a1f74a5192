// ZorInspect --json --compare-trees: the facts of the check as one JSON
// document, one line per file (the schema is in docs/inspect.md).
#include <cmath>

#include "inspect/Text.h"
#include "inspect/TreeCheck.h"

namespace {

// The members of one object, written in the order they are added.
struct JsonObject {
  // No closing brace is stored here, so an empty text also means that nothing has been added yet.
  std::string text;
  // The value must already be JSON, since it goes in as it stands: a number, "null", or a finished
  // object or array. A plain string has to go through AddText, or it would lack its quotes and
  // escapes. Only the key is quoted here.
  void Add(const char* key, const std::string& value) {
    text += text.empty() ? "{" : ", ";
    text += JsonString(key) + ": " + value;
  }
  // Printed as an integer rather than through a double, so counts above 2^53 keep all their
  // digits.
  void Add(const char* key, uint64_t value) { Add(key, FormatText("%llu", static_cast<unsigned long long>(value))); }
  // With two unsigned overloads, a plain int, bool or double given to Add is ambiguous and does
  // not compile. Callers therefore cast, format the number themselves or use the named variants.
  void Add(const char* key, uint32_t value) { Add(key, static_cast<uint64_t>(value)); }
  void AddNumber(const char* key, double value) { Add(key, JsonNumber(value)); }
  void AddBool(const char* key, bool value) { Add(key, std::string(value ? "true" : "false")); }
  void AddText(const char* key, const std::string& value) { Add(key, JsonString(value)); }
  // The opening brace comes with the first Add, so an object without members needs both braces
  // from here.
  std::string End() const { return text.empty() ? "{}" : text + "}"; }
};

const char* SideWord(int side) { return side == OriginalSide ? "original" : "converted"; }

// Below 1 means the file shrank: 300 bytes after and 400 before give 0.75. With nothing to divide
// by the result is NAN, which JsonNumber turns into null.
double Ratio(uint64_t after, uint64_t before) {
  return before > 0 ? static_cast<double>(after) / static_cast<double>(before) : NAN;
}

// Null when no value was measured, so the starting -1 never appears as a fraction. An empty path
// leaves the key out: FileObject passes "" because its own object already names the file, while
// the summary has to say which file is meant.
std::string ErrorObject(const WorstError& worst, const std::string& path) {
  if (worst.values == 0 || worst.fraction < 0.0) return "null";
  JsonObject object;
  if (!path.empty()) object.AddText("path", path);
  object.AddNumber("fraction", worst.fraction);
  object.AddNumber("error", worst.error);
  object.AddNumber("bound", worst.bound);
  object.Add("track", worst.track);
  object.AddText("trackName", worst.trackName);
  object.AddText("channel", ChannelName(worst.channel));
  object.Add("frame", worst.frame);
  return object.End();
}

// Degrees stay at -1 until a rotation is measured, and that becomes null here.
std::string AngleObject(const WorstAngle& angle, const std::string& path) {
  if (angle.degrees < 0.0) return "null";
  JsonObject object;
  if (!path.empty()) object.AddText("path", path);
  object.AddNumber("degrees", angle.degrees);
  object.Add("track", angle.track);
  object.AddText("trackName", angle.trackName);
  object.Add("frame", angle.frame);
  return object.End();
}

// The position in the array carries the meaning, so zeros are written too: 4, 0, 7 gives [4, 0,
// 7].
std::string Counts(const uint64_t* counts, size_t size) {
  std::string text = "[";
  for (size_t i = 0; i < size; ++i) text += FormatText("%s%llu", i == 0 ? "" : ", ", static_cast<unsigned long long>(counts[i]));
  return text + "]";
}

std::string FileObject(const PairCheck& pair) {
  JsonObject object;
  object.AddText("path", pair.relative);
  object.AddText("status", StatusWord(pair.status));
  if (!pair.detail.empty()) object.AddText("detail", pair.detail);
  if (pair.status == PairStatus::Missing) object.AddText("missingFrom", SideWord(pair.missingFrom));
  // An absent file gives null, which keeps it apart from a file that is present with 0 bytes.
  object.Add("bytesBefore", pair.present[OriginalSide] ? JsonNumber(static_cast<double>(pair.size[OriginalSide])) : "null");
  object.Add("bytesAfter", pair.present[ConvertedSide] ? JsonNumber(static_cast<double>(pair.size[ConvertedSide])) : "null");
  const bool both = pair.present[OriginalSide] && pair.present[ConvertedSide];
  object.AddNumber("ratio", both ? Ratio(pair.size[ConvertedSide], pair.size[OriginalSide]) : NAN);
  object.Add("tracks", pair.hasShape ? JsonNumber(static_cast<double>(pair.tracks)) : "null");
  object.Add("frames", pair.hasShape ? JsonNumber(static_cast<double>(pair.frames)) : "null");
  object.AddBool("compared", pair.compared);
  // Without a comparison these fields still hold their defaults, and zeros would read as a perfect
  // result. The keys are left out instead, and a reader should test "compared" first.
  if (pair.compared) {
    object.AddBool("grew", pair.grew);
    object.Add("compressedIntervals", pair.intervals[CompressedKind]);
    object.Add("dataIntervals", pair.intervals[DataKind]);
    object.Add("values", pair.worst[RotationKind].values + pair.worst[TranslationKind].values);
    object.Add("beyond", pair.beyond);
    object.Add("firstBeyond", pair.beyond > 0 ? ErrorObject(pair.firstBeyond, "") : "null");
    object.Add("rotation", ErrorObject(pair.worst[RotationKind], ""));
    object.Add("angle", AngleObject(pair.angle, ""));
    object.Add("translation", ErrorObject(pair.worst[TranslationKind], ""));
    object.AddText("worstKind", pair.WorstKind() == RotationKind ? "rotation" : "translation");
  }
  return object.End();
}

// The counters are formatted with %d because a cast to the unsigned overloads would turn a
// negative number into a huge one.
std::string ReportObject(const RunStatistics& s) {
  JsonObject object;
  object.Add("compressedIntervals", FormatText("%d", s.compressedIntervals));
  object.Add("dataIntervals", FormatText("%d", s.dataIntervals));
  object.Add("compressedFrames", FormatText("%d", s.compressedFrames));
  object.Add("dataFrames", FormatText("%d", s.dataFrames));
  object.Add("maxCompressedFrames", FormatText("%d", s.maxCompressedFrames));
  object.Add("maxDataFrames", FormatText("%d", s.maxDataFrames));
  object.AddNumber("maxValue", s.maxValue);
  object.AddText("maxValueFile", s.maxValueFile);
  object.AddNumber("minValue", s.minValue);
  object.AddText("minValueFile", s.minValueFile);
  return object.End();
}

}  // namespace

std::string TreeJson(const TreeCheck& check) {
  std::string text = "{\"original\": " + JsonString(check.directories[OriginalSide]) +
                     ", \"converted\": " + JsonString(check.directories[ConvertedSide]) + ",\n\"files\": [";
  // The separator goes before each entry, so no comma trails the last one.
  for (size_t i = 0; i < check.pairs.size(); ++i) text += (i == 0 ? "\n  " : ",\n  ") + FileObject(check.pairs[i]);
  text += "\n],\n\"directories\": [";
  for (size_t i = 0; i < check.unlisted.size(); ++i) {
    JsonObject object;
    object.AddText("tree", SideWord(check.unlisted[i].side));
    object.AddText("path", check.unlisted[i].path);
    object.AddText("reason", check.unlisted[i].reason);
    text += (i == 0 ? "\n  " : ",\n  ") + object.End();
  }
  // Closes one array and opens the next. An empty list closes on the line it was opened on.
  text += check.unlisted.empty() ? "],\n\"leftovers\": [" : "\n],\n\"leftovers\": [";
  for (size_t i = 0; i < check.leftovers.size(); ++i) {
    JsonObject object;
    object.AddText("tree", SideWord(check.leftovers[i].side));
    object.AddText("path", check.leftovers[i].path);
    object.AddText("what", check.leftovers[i].what);
    text += (i == 0 ? "\n  " : ",\n  ") + object.End();
  }
  text += check.leftovers.empty() ? "],\n" : "\n],\n";

  // The loop relies on the enumerators running from 0 without gaps and on a distinct word for
  // each. A status added without raising PairStatusCount would be left out here.
  JsonObject counts;
  for (int status = 0; status < PairStatusCount; ++status)
    counts.Add(StatusWord(static_cast<PairStatus>(status)), check.counts[status]);
  JsonObject missing;
  missing.Add("original", check.missing[OriginalSide]);
  missing.Add("converted", check.missing[ConvertedSide]);
  JsonObject lengths;
  // One more entry than the longest interval, so that the index is the length in frames: entry 16
  // counts the intervals of 16 frames.
  lengths.Add("compressed", Counts(check.intervalLengths[CompressedKind], MaxIntervalFrames + 1));
  lengths.Add("data", Counts(check.intervalLengths[DataKind], MaxIntervalFrames + 1));

  // Add copies the text it is given, so the nested objects above must be complete before they go
  // in.
  JsonObject summary;
  summary.AddText("verdict", VerdictWord(check));
  summary.AddText("reason", VerdictReason(check));
  summary.Add("exitStatus", static_cast<uint64_t>(TreeExitStatus(check)));
  summary.Add("files", static_cast<uint64_t>(check.pairs.size()));
  summary.Add("counts", counts.End());
  summary.Add("missingFrom", missing.End());
  summary.Add("unlistedDirectories", static_cast<uint64_t>(check.unlisted.size()));
  summary.Add("leftovers", static_cast<uint64_t>(check.leftovers.size()));
  summary.Add("grew", check.grew);
  summary.Add("nearBound", check.nearBound);
  summary.AddNumber("nearBoundFraction", NearBound);
  summary.Add("bytesBefore", check.bytes[OriginalSide]);
  summary.Add("bytesAfter", check.bytes[ConvertedSide]);
  // Taken from the summed bytes, so large files weigh more: 100 to 50 and 900 to 900 give 950 /
  // 1000 = 0.95, not the 0.75 that averaging the two ratios would give.
  summary.AddNumber("ratio", Ratio(check.bytes[ConvertedSide], check.bytes[OriginalSide]));
  summary.Add("worstRotation", ErrorObject(check.worst[RotationKind], check.worstPath[RotationKind]));
  summary.Add("worstTranslation", ErrorObject(check.worst[TranslationKind], check.worstPath[TranslationKind]));
  summary.Add("largestAngle", AngleObject(check.angle, check.anglePath));
  summary.Add("converterReport", ReportObject(check.statistics));
  summary.Add("fractionHistogram", Counts(check.fractionHistogram, FractionBins));
  summary.Add("intervalLengths", lengths.End());
  return text + "\"summary\": " + summary.End() + "}\n";
}
