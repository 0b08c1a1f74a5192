/*
 * Measures how far each decoded value of a conversion lies from its source and puts the findings
 * into text. CompareFiles checks that two loaded files fit together, then passes every value
 * through CheckValue and collects the results overall and per track with Consider. ComparisonText
 * formats the filled Comparison and measures no errors itself, so CompareFiles must have returned
 * true first. Both files need all their tracks kept in memory.
 */
#include <cmath>

#include "convert/Verification.h"
#include "inspect/Inspect.h"
#include "inspect/Text.h"
#include "inspect/TreeCheck.h"

namespace {

ChannelKind KindOf(int channel) { return channel < RotationChannels ? RotationKind : TranslationKind; }

// The test is strict, so of equal errors the first one met stays. As error starts at -1, even an
// exact value with error 0 is recorded with its place.
void Consider(LargestError& largest, double error, double bound, uint32_t track, int channel, uint64_t frame) {
  largest.values += 1;
  // A NaN error (a sample that is not a number) never becomes the largest.
  if (error > largest.error) {
    largest.error = error;
    largest.bound = bound;
    largest.track = track;
    largest.channel = channel;
    largest.frame = frame;
  }
}

}  // namespace

ValueCheck CheckValue(int16_t quantized, float scale, float tolerance, float sample) {
  ValueCheck check;
  check.error = std::fabs(DecodedValue(quantized, scale) - sample);
  check.bound = ValueBound(tolerance, scale, sample);
  // A NaN sample has no distance to measure, so it is treated as a value that should decode to
  // zero: the word 0 gives error 0, and another word gives the size of what it decodes to.
  if (std::isnan(sample)) check.error = quantized == 0 ? 0.0 : std::fabs(DecodedValue(quantized, scale));
  // The converter refuses an infinite sample, so no word can stand for one.
  check.within = !std::isinf(sample) && DecodedWithinBound(quantized, scale, tolerance, sample);
  return check;
}

// Returns false with message set when the files don't match in version, track count or frame
// count; differing track names are just noted. The loops below index both files with the same
// track and frame numbers, so the shape check has to come first.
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
  if (original.header.tracks.size() != converted.header.tracks.size() ||
      original.Frames() != converted.Frames()) {
    message = FormatText("the files differ in shape: %zu tracks x %llu frames against %zu tracks x %llu frames",
                         original.header.tracks.size(), static_cast<unsigned long long>(original.Frames()),
                         converted.header.tracks.size(), static_cast<unsigned long long>(converted.Frames()));
    return false;
  }
  const uint32_t trackCount = static_cast<uint32_t>(original.header.tracks.size());
  for (uint32_t t = 0; t < trackCount; ++t)
    if (original.header.tracks[t].name != converted.header.tracks[t].name) comparison.namesDiffer = true;
  comparison.perTrack.assign(trackCount, std::vector<LargestError>(2));
  const uint64_t frames = original.Frames();
  for (uint32_t t = 0; t < trackCount; ++t) {
    // A null pointer stands for a track the load did not keep, so a partial load fails here
    // instead of passing as a comparison of fewer values.
    const LoadedTrack* source = original.Track(t);
    const LoadedTrack* result = converted.Track(t);
    if (!source || !result) {
      message = FormatText("track %u was not loaded", t);
      return false;
    }
    for (int c = 0; c < ChannelsPerTrack; ++c) {
      const float scale = ChannelScale(converted, c);
      const ChannelKind kind = KindOf(c);
      const std::vector<int16_t>& quantized = result->decoded.channels[c].quantized;
      for (uint64_t f = 0; f < frames; ++f) {
        // The source values exactly as the converter reads them, in single precision.
        float sample = static_cast<float>(ChannelValue(original, *source, f, c));
        const ValueCheck value = CheckValue(quantized[f], scale, converted.tolerance, sample);
        Consider(comparison.overall[kind], value.error, value.bound, t, c, f);
        Consider(comparison.perTrack[t][kind], value.error, value.bound, t, c, f);
        if (!value.within) {
          // Values are visited by track, then channel, then frame, so one at track 0, channel 6,
          // frame 900 counts as earlier than one at track 1, channel 0, frame 0.
          if (comparison.beyond == 0) {
            comparison.firstBeyond = LargestError();
            Consider(comparison.firstBeyond, value.error, value.bound, t, c, f);
          }
          comparison.beyond += 1;
        }
      }
    }
  }
  return true;
}

namespace {

const char* KindName(int kind) { return kind == RotationKind ? "rotation   " : "translation"; }

// The name comes from file, so where the two files' names differ, the caller decides which is
// shown; ComparisonText passes the converted one.
std::string Place(const DataFile& file, const LargestError& largest, bool withTrack) {
  std::string text;
  if (withTrack)
    text += FormatText("track %u \"%s\" ", largest.track, EscapeName(file.header.tracks[largest.track].name).c_str());
  return text + FormatText("channel %s frame %llu", ChannelName(largest.channel),
                           static_cast<unsigned long long>(largest.frame));
}

std::string LargestLine(const DataFile& file, int kind, const LargestError& largest, bool withTrack) {
  if (largest.values == 0) return FormatText("  %s  no values\n", KindName(kind));
  // The mark concerns the value with the largest error alone. With errors 0.5 (bound 0.6) and 0.3
  // (bound 0.2) the line has no mark, while the second value is still counted in
  // comparison.beyond.
  return FormatText("  %s  largest error %.6g at %s, bound %.6g%s\n", KindName(kind), largest.error,
                    Place(file, largest, withTrack).c_str(), largest.bound,
                    largest.error <= largest.bound ? "" : " (beyond)");
}

}  // namespace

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
  for (int kind = 0; kind < 2; ++kind) text += LargestLine(converted, kind, comparison.overall[kind], true);
  for (size_t t = 0; t < comparison.perTrack.size(); ++t) {
    text += FormatText("track %zu \"%s\"\n", t, EscapeName(converted.header.tracks[t].name).c_str());
    for (int kind = 0; kind < 2; ++kind) text += LargestLine(converted, kind, comparison.perTrack[t][kind], false);
  }
  // Each value was counted once in overall, under its kind: 2 tracks of 7 channels and 100 frames
  // give 1400 in total.
  uint64_t values = comparison.overall[0].values + comparison.overall[1].values;
  if (comparison.beyond == 0) {
    text += FormatText("all %llu values within their bounds\n", static_cast<unsigned long long>(values));
  } else {
    const LargestError& first = comparison.firstBeyond;
    text += FormatText("%llu of %llu values beyond their bounds; the first at %s: error %.6g, bound %.6g\n",
                       static_cast<unsigned long long>(comparison.beyond), static_cast<unsigned long long>(values),
                       Place(converted, first, true).c_str(), first.error, first.bound);
  }
  return text;
}
