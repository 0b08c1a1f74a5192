/*
 * Decodes each quantized word of a converted file, measures it against the original sample, and
 * turns the result into a text report. CompareFiles first checks that the two files have matching
 * versions and shape, then goes through the tracks, their channels and their frames in that order.
 * CheckValue judges each value, WorstRule keeps the largest error as a fraction of its bound, and
 * MergeWorst folds the channel results into per-track and overall records. ComparisonText then
 * prints a Comparison that CompareFiles has filled. Ties keep the earlier value throughout, so the
 * place reported depends on that order.
 */
#include <cfloat>
#include <cmath>

#include "convert/samples/Verification.h"
#include "inspect/Inspect.h"
#include "inspect/Text.h"
#include "inspect/TreeCheck.h"

// The result also serves as the index into Comparison's overall and perTrack entries, which
// ComparisonText reads back as kinds 0 and 1.
ChannelKind KindOf(int channel) { return channel < RotationChannels ? RotationKind : TranslationKind; }

// True when the stored word is scale times sample with the fraction cut off toward zero: for a
// product of 123.9 the word must be 123, for -123.9 it must be -123.
bool IsOneStepTruncation(int16_t quantized, float scale, float sample) {
  // The product of two floats is exact in double precision, as the converter forms it.
  const double product = static_cast<double>(scale) * static_cast<double>(sample);
  // Written as a negated "less than" so that a NaN product fails too. It also keeps the integer
  // cast below within a range where it is defined.
  if (!(std::fabs(product) < 32768.0)) return false;
  return quantized == static_cast<int64_t>(product);
}

// Judges one stored word. The error and bound feed the worst-case records, while within comes from
// DecodedWithinBound and decides what counts as beyond, so the two verdicts are formed separately.
ValueCheck CheckValue(int16_t quantized, float scale, float tolerance, float sample) {
  ValueCheck check;
  check.error = std::fabs(DecodedValue(quantized, scale) - sample);
  check.bound = ValueBound(tolerance, scale, sample);
  // The bound must be above 0 because SingleValue and WorstRule divide by it whenever boundKnown
  // is set.
  check.boundKnown = std::isfinite(sample) && std::isfinite(check.bound) && check.bound > 0.0;
  if (std::isnan(sample)) check.error = quantized == 0 ? 0.0 : std::fabs(DecodedValue(quantized, scale));
  // The converter refuses an infinite sample, so no word can stand for one.
  check.within = !std::isinf(sample) && DecodedWithinBound(quantized, scale, tolerance, sample);
  // A NaN sample has no known bound, so it is never a one-step value. CheckChannelValues therefore
  // passes it to the unusual record as well, where it only raises the counts.
  check.oneStep = check.boundKnown && IsOneStepTruncation(quantized, scale, sample);
  return check;
}

// Builds a record of exactly one value. With an unknown bound, fraction and bound are NAN, so a
// comparison by size against them is false.
WorstError SingleValue(const ValueCheck& value, double original, double decoded, uint32_t track, int channel,
                       uint64_t frame, const std::string& trackName) {
  WorstError one;
  one.values = 1;
  one.unknownBound = value.boundKnown ? 0 : 1;
  one.fraction = value.boundKnown ? value.error / value.bound : NAN;
  one.error = value.error;
  one.bound = value.boundKnown ? value.bound : NAN;
  one.boundKnown = value.boundKnown;
  one.original = original;
  one.decoded = decoded;
  one.track = track;
  one.channel = channel;
  one.frame = frame;
  one.trackName = trackName;
  return one;
}

// Folds one value into a running maximum of error / bound. An error of 0.004 against a bound of
// 0.005 gives 0.8 and replaces a worst of 0.5; a later 0.8 changes only the count. A value without
// a known bound is counted but can't become the worst.
void WorstRule(WorstError& worst, const ValueCheck& value, double original, double decoded, uint32_t track,
               int channel, uint64_t frame, const std::string& trackName) {
  worst.values += 1;
  if (!value.boundKnown) {
    worst.unknownBound += 1;
    return;
  }
  const double fraction = value.error / value.bound;
  // Strictly larger: an equal value keeps the earlier one.
  if (fraction > worst.fraction) {
    // SingleValue starts its counts afresh, so the running ones are set aside here and put back
    // after the record is replaced.
    const uint64_t values = worst.values, unknown = worst.unknownBound;
    worst = SingleValue(value, original, decoded, track, channel, frame, trackName);
    worst.values = values;
    worst.unknownBound = unknown;
  }
}

// The same rule for two finished records: the counts add up, and on equal fractions the earlier
// record stays. Callers must therefore merge in walk order. The counts are summed first because
// the assignment overwrites into's own.
void MergeWorst(WorstError& into, const WorstError& later) {
  const uint64_t values = into.values + later.values, unknown = into.unknownBound + later.unknownBound;
  if (later.fraction > into.fraction) into = later;
  into.values = values;
  into.unknownBound = unknown;
}

// Checks one channel over all frames. Both files must have the same number of frames, which
// CompareFiles has established, since the original's count also indexes the converted words.
// samples is the caller's buffer, resized here and left holding the channel's source values;
// values is reset first.
void CheckChannelValues(const DataFile& original, const LoadedTrack& source, const DataFile& converted,
                        const LoadedTrack& result, int channel, std::vector<float>& samples, ChannelCheckResult& values) {
  values = ChannelCheckResult();
  const uint64_t frames = original.Frames();
  samples.resize(frames);
  const float scale = ChannelScale(converted, channel);
  const std::vector<int16_t>& quantized = result.decoded.channels[channel].quantized;
  const std::string& name = converted.header.tracks[result.index].name;
  for (uint64_t f = 0; f < frames; ++f) {
    // The source values exactly as the converter reads them, in single precision.
    samples[f] = static_cast<float>(ChannelValue(original, source, f, channel));
    const ValueCheck value = CheckValue(quantized[f], scale, converted.tolerance, samples[f]);
    const double decoded = DecodedValue(quantized[f], scale);
    WorstRule(values.worst, value, samples[f], decoded, result.index, channel, f, name);
    // unusual follows the same worst-value rule, but only over words that a single truncated
    // multiplication doesn't explain.
    if (!value.oneStep) WorstRule(values.unusual, value, samples[f], decoded, result.index, channel, f, name);
    if (!value.within) {
      if (values.beyond == 0) values.firstBeyond = SingleValue(value, samples[f], decoded, result.index, channel, f, name);
      values.beyond += 1;
    }
  }
}

// Returns false with a message when the files can't be compared. A track that isn't loaded is
// found only during the walk, so comparison may then be partly filled and must not be reported.
bool CompareFiles(const DataFile& original, const DataFile& converted, Comparison& comparison, std::string& message) {
  comparison = Comparison();
  if (original.header.version != Version2) {
    message = "the original must be a version-2 file";
    return false;
  }
  if (converted.header.version != Version3) {
    message = "the converted file must be a version-3 file";
    return false;
  }
  // Everything below uses one track index and one frame index for both files, so the shapes have
  // to agree before any value is read.
  if (original.header.tracks.size() != converted.header.tracks.size() ||
      original.Frames() != converted.Frames()) {
    message = FormatText("the files differ in shape: %zu tracks x %llu frames against %zu tracks x %llu frames",
                         original.header.tracks.size(), static_cast<unsigned long long>(original.Frames()),
                         converted.header.tracks.size(), static_cast<unsigned long long>(converted.Frames()));
    return false;
  }
  const uint32_t trackCount = static_cast<uint32_t>(original.header.tracks.size());
  // Differing names are only noted; tracks are paired by index.
  for (uint32_t t = 0; t < trackCount; ++t)
    if (original.header.tracks[t].name != converted.header.tracks[t].name) comparison.namesDiffer = true;
  comparison.perTrack.assign(trackCount, {});
  // One buffer for all channels, so that each needn't allocate its own.
  std::vector<float> samples;
  for (uint32_t t = 0; t < trackCount; ++t) {
    const LoadedTrack* source = original.Track(t);
    const LoadedTrack* result = converted.Track(t);
    if (!source || !result) {
      message = FormatText("track %u was not loaded", t);
      return false;
    }
    for (int c = 0; c < ChannelsPerTrack; ++c) {
      ChannelCheckResult values;
      CheckChannelValues(original, *source, converted, *result, c, samples, values);
      MergeWorst(comparison.overall[KindOf(c)], values.worst);
      MergeWorst(comparison.perTrack[t][KindOf(c)], values.worst);
      // Tested before the count is raised, so only the first channel with a value beyond its bound
      // sets firstBeyond.
      if (values.beyond > 0 && comparison.beyond == 0) comparison.firstBeyond = values.firstBeyond;
      comparison.beyond += values.beyond;
    }
  }
  return true;
}

// Below 10 the fraction is a percentage, from there on a factor: 0.25 gives 25.00%, 9.5 gives
// 950.00%, and 12.34 is shown as 12.3 times. NaN, infinite and negative fractions read "unknown".
std::string FractionText(double fraction) {
  if (!std::isfinite(fraction) || fraction < 0.0) return "unknown";
  // Far beyond its bound a percentage has too many digits to read.
  if (fraction >= 100.0) return FormatText("\xC3\x97%.0f", fraction);
  if (fraction >= 10.0) return FormatText("\xC3\x97%.1f", fraction);
  return FormatText("%.2f%%", 100.0 * fraction);
}

// Adds digits until the two texts differ, so that an error just past its bound doesn't print as
// equal to it. From 3 digits, 0.0010004 against 0.001 reads the same at 3 and 4 and differs at 5.
// It ends at 17 digits, enough to tell any two doubles apart; equal numbers stop at the first try.
void ErrorAndBoundText(double error, double bound, std::string& errorText, std::string& boundText, int digits) {
  for (; digits <= 17; ++digits) {
    errorText = FormatText("%.*g", digits, error);
    boundText = FormatText("%.*g", digits, bound);
    if (errorText != boundText || error == bound) return;
  }
}

const char* ChannelUnit(int channel) { return KindOf(channel) == TranslationKind ? " file units" : ""; }

// An error of 0.004 against 0.005 in a translation channel reads "0.004 file units of its bound
// 0.005 file units (80.00%)".
std::string ValueAgainstBound(const WorstError& value, int digits) {
  const char* unit = ChannelUnit(value.channel);
  if (!value.boundKnown)
    return FormatText("%.*g%s, bound unknown (the original is not a number)", digits, value.error, unit);
  std::string error, bound;
  ErrorAndBoundText(value.error, value.bound, error, bound, digits);
  return error + unit + " of its bound " + bound + unit + " (" + FractionText(value.fraction) + ")";
}

namespace {

const char* KindName(int kind) { return kind == RotationKind ? "rotation   " : "translation"; }

// value.track indexes file's tracks, so file must be the converted one, whose track index
// CheckChannelValues recorded. Lines under a track's own heading leave the track out.
std::string Place(const DataFile& file, const WorstError& value, bool withTrack) {
  std::string text;
  if (withTrack)
    text += FormatText("track %u \"%s\" ", value.track, EscapeName(file.header.tracks[value.track].name).c_str());
  return text + FormatText("channel %s frame %llu", ChannelName(value.channel),
                           static_cast<unsigned long long>(value.frame));
}

// One line for one kind of channel. Here "beyond it" follows from a fraction above 1, not from the
// within verdict behind the report's closing count.
std::string WorstLine(const DataFile& file, int kind, const WorstError& worst, bool withTrack) {
  std::string line = FormatText("  %s  ", KindName(kind));
  if (worst.values == 0) return line + "no values\n";
  if (!worst.Known()) line += "no value with a known bound";
  else
    line += "worst error " + ValueAgainstBound(worst) + " at " + Place(file, worst, withTrack) +
            (worst.fraction <= 1.0 ? "" : ", beyond it");
  if (worst.unknownBound > 0)
    line += FormatText("; %llu value%s whose original is not a number, with no bound",
                       static_cast<unsigned long long>(worst.unknownBound), worst.unknownBound == 1 ? "" : "s");
  return line + "\n";
}

}  // namespace

// Expects a comparison that CompareFiles completed for these same two files: the version numbers
// are fixed text, and perTrack is matched to the converted file's tracks by index.
std::string ComparisonText(const std::string& originalPath, const DataFile& original, const std::string& convertedPath,
                           const DataFile& converted, const Comparison& comparison) {
  std::string text;
  text += FormatText("original   %s: version 2, %zu tracks, %llu frames\n", originalPath.c_str(),
                     original.header.tracks.size(), static_cast<unsigned long long>(original.Frames()));
  text += FormatText("converted  %s: version 3, translation shift %u, scale %.0f, tolerance %.6g\n",
                     convertedPath.c_str(), converted.layout.shift,
                     static_cast<double>(converted.layout.translationScale), static_cast<double>(converted.tolerance));
  if (comparison.namesDiffer) text += "note: the track names differ\n";
  text += "all tracks\n";
  for (int kind = 0; kind < 2; ++kind) text += WorstLine(converted, kind, comparison.overall[kind], true);
  for (size_t t = 0; t < comparison.perTrack.size(); ++t) {
    text += FormatText("track %zu \"%s\"\n", t, EscapeName(converted.header.tracks[t].name).c_str());
    for (int kind = 0; kind < 2; ++kind) text += WorstLine(converted, kind, comparison.perTrack[t][kind], false);
  }
  // WorstRule counts every value, those without a known bound included, so this total is tracks
  // times channels times frames.
  uint64_t values = comparison.overall[0].values + comparison.overall[1].values;
  if (comparison.beyond == 0) {
    text += FormatText("all %llu values within their bounds\n", static_cast<unsigned long long>(values));
  } else {
    const WorstError& first = comparison.firstBeyond;
    text += FormatText("%llu of %llu values beyond their bounds; the first at %s: error ",
                       static_cast<unsigned long long>(comparison.beyond), static_cast<unsigned long long>(values),
                       Place(converted, first, true).c_str()) +
            ValueAgainstBound(first) + "\n";
  }
  return text;
}
