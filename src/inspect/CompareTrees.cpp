// ZorInspect --compare-trees: a converted tree checked against a copy of it
// made before the conversion, one line per data file, then the totals.
#include <ostream>

#include "inspect/Inspect.h"
#include "inspect/Text.h"
#include "inspect/TreeCheck.h"

namespace {

// The printf family's %llu takes unsigned long long, while uint64_t is unsigned long on some
// platforms, so a 64-bit count goes through this cast before it reaches FormatText.
unsigned long long Number(uint64_t n) { return static_cast<unsigned long long>(n); }

// Takes a ratio, not a percentage: 0.25 becomes "25.00%". The doubled %% prints one percent sign.
std::string Percent(double fraction) { return FormatText("%.2f%%", 100.0 * fraction); }

std::string Where(const WorstError& worst) {
  return FormatText("track %u \"%s\" %s frame %llu", worst.track, EscapeName(worst.trackName).c_str(),
                    ChannelName(worst.channel), Number(worst.frame));
}

// Tells two empty cases apart before it formats anything: no value was looked at, or values were
// looked at but none had a known bound, so fraction is still -1. Only past both tests do the
// track, channel and frame in worst point at a real value.
std::string WorstText(const char* kind, const WorstError& worst) {
  if (worst.values == 0) return FormatText("%s: no values", kind);
  if (!worst.Known()) return FormatText("%s: no value with a known bound", kind);
  return std::string(kind) + " " + ValueAgainstBound(worst) + " at " + Where(worst);
}

// A negative angle stands for "none found"; 0 degrees is a real result and is printed with its
// place.
std::string AngleText(const WorstAngle& angle) {
  if (angle.degrees < 0.0) return "no rotation angle";
  return FormatText("%.6g degrees at track %u \"%s\" frame %llu", angle.degrees, angle.track,
                    EscapeName(angle.trackName).c_str(), Number(angle.frame));
}

std::string SizeText(const PairCheck& pair) {
  std::string text = FormatText("%llu -> %llu bytes", Number(pair.size[OriginalSide]), Number(pair.size[ConvertedSide]));
  // An empty original has no ratio, so the bracket, with its "grew" note, is left out. The cast to
  // double comes before the division, which would otherwise be done in integers: 2000 -> 500 bytes
  // gives 0.25 and "(25.00%)", not 0.
  if (pair.size[OriginalSide] > 0)
    text += " (" + Percent(static_cast<double>(pair.size[ConvertedSide]) / pair.size[OriginalSide]) +
            (pair.grew ? ", grew)" : ")");
  return text;
}

// Builds the line from left to right and returns early as soon as the pair has nothing more to
// tell: a missing file after its one size, an unchecked one after its reason, and a pair whose
// values were not compared after both sizes.
std::string PairLine(const TreeCheck& check, const PairCheck& pair) {
  std::string line = pair.relative + ": ";
  if (pair.status == PairStatus::Missing) {
    // The sides are the indexes 0 and 1, so 1 - missingFrom is the side that does have the file.
    const int present = 1 - pair.missingFrom;
    return line + FormatText("missing from %s; %llu bytes in %s", check.directories[pair.missingFrom].c_str(),
                             Number(pair.size[present]), check.directories[present].c_str());
  }
  line += StatusWord(pair.status);
  if (pair.status == PairStatus::NotChecked) {
    // Names one side only; the original is preferred when it is there.
    const int present = pair.present[OriginalSide] ? OriginalSide : ConvertedSide;
    return line + ", " + pair.detail +
           FormatText("; %llu bytes in %s", Number(pair.size[present]), check.directories[present].c_str());
  }
  // For this status the count and the first bad value take the place of pair.detail, which is
  // printed for the other statuses when it isn't empty. The total adds the rotation and
  // translation values, since beyond counts across both kinds.
  if (pair.status == PairStatus::Beyond) {
    line += FormatText(", %llu of %llu values beyond their bounds, the first at %s", Number(pair.beyond),
                       Number(pair.worst[0].values + pair.worst[1].values), Where(pair.firstBeyond).c_str());
  } else if (!pair.detail.empty()) {
    line += ", " + pair.detail;
  }
  if (pair.hasShape) line += FormatText("; %llu tracks, %llu frames", Number(pair.tracks), Number(pair.frames));
  line += "; " + SizeText(pair);
  // The intervals, worst errors and angle below are printed only for a pair whose values were
  // compared.
  if (!pair.compared) return line;
  line += FormatText("; %llu compressed and %llu data intervals", Number(pair.intervals[CompressedKind]),
                     Number(pair.intervals[DataKind]));
  line += "; " + WorstText("rotation", pair.worst[RotationKind]) + ", " + AngleText(pair.angle);
  line += "; " + WorstText("translation", pair.worst[TranslationKind]);
  return line;
}

}  // namespace

// onlyProblems drops lines of single files and nothing else: the unlisted directories, the
// leftovers, the recomputed report and all totals are the same with and without it.
std::string CompareTreesText(const TreeCheck& check, bool onlyProblems) {
  std::string text;
  for (const PairCheck& pair : check.pairs)
    if (!onlyProblems || IsFailure(pair.status)) text += PairLine(check, pair) + "\n";
  for (const UnlistedDirectory& directory : check.unlisted) text += directory.path + ": " + directory.reason + "\n";
  for (const Leftover& leftover : check.leftovers) text += leftover.path + ": leftover, " + leftover.what + "\n";
  text += RecomputedReport(check);

  text += FormatText("\n%llu data file%s:", Number(check.pairs.size()), check.pairs.size() == 1 ? "" : "s");
  // Walks the statuses by number, so PairStatus has to run from 0 to PairStatusCount - 1 without
  // gaps, and check.counts is indexed the same way. The first entry follows the colon and so gets
  // no comma.
  for (int status = 0; status < PairStatusCount; ++status) {
    text += FormatText("%s %llu %s", status == 0 ? "" : ",", Number(check.counts[status]),
                       StatusWord(static_cast<PairStatus>(status)));
    if (static_cast<PairStatus>(status) == PairStatus::Missing)
      text += FormatText(" (%llu from %s, %llu from %s)", Number(check.missing[OriginalSide]),
                         check.directories[OriginalSide].c_str(), Number(check.missing[ConvertedSide]),
                         check.directories[ConvertedSide].c_str());
  }
  text += "\n";
  // Files with values beyond their bounds were converted too, so they count here beside the ok
  // ones.
  const uint64_t converted = check.counts[static_cast<int>(PairStatus::Ok)] +
                             check.counts[static_cast<int>(PairStatus::Beyond)];
  text += FormatText("converted: %llu file%s, %llu -> %llu bytes", Number(converted), converted == 1 ? "" : "s",
                     Number(check.bytes[OriginalSide]), Number(check.bytes[ConvertedSide]));
  if (check.bytes[OriginalSide] > 0)
    text += " (" + Percent(static_cast<double>(check.bytes[ConvertedSide]) / check.bytes[OriginalSide]) + ")";
  text += FormatText("; %llu grew; %llu with an error above %.0f%% of its bound\n", Number(check.grew),
                     Number(check.nearBound), 100.0 * NearBound);
  // Must stay in the order of ChannelKind (rotation 0, translation 1), because the same index
  // picks from check.worst and check.worstPath.
  const char* kinds[2] = {"rotation", "translation"};
  for (int kind = 0; kind < 2; ++kind) {
    text += FormatText("worst %s error: ", kinds[kind]);
    const WorstError& worst = check.worst[kind];
    // The fraction stays at -1 until a value with a known bound is met, and then neither the path
    // nor the place means anything.
    if (worst.fraction < 0.0)
      text += "none\n";
    else
      text += FormatText("%s of its bound, in %s at %s\n", FractionText(worst.fraction).c_str(),
                         check.worstPath[kind].c_str(), Where(worst).c_str());
  }
  if (check.angle.degrees >= 0.0)
    text += "largest rotation angle: " + AngleText(check.angle) + " in " + check.anglePath + "\n";
  text += FormatText("%llu director%s can't be listed; %llu leftover%s\n", Number(check.unlisted.size()),
                     check.unlisted.size() == 1 ? "y" : "ies", Number(check.leftovers.size()),
                     check.leftovers.size() == 1 ? "" : "s");
  text += std::string(VerdictWord(check)) + ": " + VerdictReason(check) + "\n";
  return text;
}

int CompareTrees(const std::string& originalDirectory, const std::string& convertedDirectory, bool onlyProblems,
                 std::ostream& out, std::ostream& err) {
  TreeCheck check;
  // On failure nothing has been written to out, and 2 keeps this case apart from the status of a
  // finished check.
  if (!CheckTreesOrSay(originalDirectory, convertedDirectory, check, err)) return 2;
  out << CompareTreesText(check, onlyProblems);
  return TreeExitStatus(check);
}
