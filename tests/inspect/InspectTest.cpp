// ZorInspect's library in process: decoding of both versions with every
// fault located, the summary, comparison, CSV and plot texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ExampleClip.h"
#include "InspectFixtures.h"
#include "convert/samples/Verification.h"
#include "inspect/Inspect.h"
#include "inspect/Text.h"
#include "inspect/TreeCheck.h"
#include "platform/SystemCalls.h"
#include "support/Fixtures.h"

namespace {

// Calls the inspector's library directly, for the greater part on bytes held in memory: version-2
// files are built, converted with ConvertInMemory and decoded into DataFile objects, from which
// the summary, comparison, CSV and SVG texts are made. A PlotInput refers to its files and tracks
// by pointer, so the DataFile objects must stay alive until the plot is drawn. Golden texts pin
// whole outputs, while the SVG tests search the markup and work out the expected counts from the
// decoded intervals. The test of failing reads loads from disk instead and swaps entries of the
// shared SystemCalls table, which it must reset before anything else reads.
bool Decode(const Bytes& bytes, const KeepTracks& keep, DataFile& file, DecodeError& error) {
  InputStream in;
  AttachInputBytes(in, bytes.data(), bytes.size());
  return DecodeDataFile(in, bytes.size(), keep, file, error);
}

// For bytes that a test expects to be valid, with all tracks kept. EXPECT_TRUE is used because the
// ASSERT macros need a function that returns void. After a failure the caller still gets the
// object as far as it was filled, so further failures in that test may just follow from this one.
DataFile DecodeAll(const Bytes& bytes) {
  KeepTracks all;
  all.all = true;
  DataFile file;
  DecodeError error;
  EXPECT_TRUE(Decode(bytes, all, file, error)) << "byte " << error.offset << ": " << error.message;
  return file;
}

// Searches on from the character after each match's start, so overlapping matches would count too.
// The parts counted here, such as "<polyline" and ",", can't overlap themselves.
size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(InspectNames, EscapeKeepsPrintableAsciiOnly) {
  struct Case {
    std::string name, shown;
  };
  // The strings built with a length of 3 need it: without it, "a\0b" would end at its zero byte
  // and test only "a". Quote and backslash gain a backslash, so a name that really contains the
  // characters \x01 can't be mistaken for an escaped byte.
  const Case cases[] = {
      {"hip", "hip"},         {"", ""},
      {"a b~", "a b~"},       {"say \"hi\"", "say \\\"hi\\\""},
      {"back\\slash", "back\\\\slash"}, {std::string("\x01\x7f\xff", 3), "\\x01\\x7F\\xFF"},
      {std::string("a\0b", 3), "a\\x00b"}, {"tab\there", "tab\\x09here"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeName(c.name), c.shown) << c.shown;
}

TEST(InspectNames, ChannelsByNumberOrName) {
  const char* names[] = {"r0", "r1", "r2", "r3", "t0", "t1", "t2"};
  for (int c = 0; c < 7; ++c) {
    EXPECT_EQ(ParseChannel(names[c]), c);
    EXPECT_EQ(ParseChannel(std::to_string(c)), c);
    EXPECT_STREQ(ChannelName(c), names[c]);
  }
  // Parsing is strict: a name must be in lower case and a number must be the single digit itself,
  // so "00" is refused though its value is 0. -1 stands for no channel, so a caller must check it
  // before using the result as an index.
  for (const char* bad : {"7", "-1", "r4", "t3", "", "R0", "00"}) EXPECT_EQ(ParseChannel(bad), -1) << bad;
}

TEST(InspectDecode, SmallFileOfBothVersions) {
  const Bytes original = SmallVersion2();
  const Bytes converted = ConvertInMemory(original);
  DataFile v2 = DecodeAll(original);
  DataFile v3 = DecodeAll(converted);
  ASSERT_EQ(v2.header.version, 2);
  ASSERT_EQ(v3.header.version, 3);
  EXPECT_EQ(v3.size, converted.size());
  EXPECT_EQ(Version2Size(v3.header), original.size());
  ASSERT_EQ(v3.trackSummaries.size(), 2u);
  // The still track is one compressed interval a channel; the moving one has
  // two moving channels of data.
  EXPECT_EQ(v3.trackSummaries[0].intervals[CompressedKind], 7u);
  EXPECT_EQ(v3.trackSummaries[0].intervals[DataKind], 0u);
  // Seven channels with one interval each, at one header word and one value word: 7 x 2 = 14. The
  // count that opens each channel block isn't part of it.
  EXPECT_EQ(v3.trackSummaries[0].wordCount, 14);
  EXPECT_EQ(v3.trackSummaries[1].intervals[CompressedKind], 5u);
  EXPECT_EQ(v3.trackSummaries[1].intervals[DataKind], 2u);
  EXPECT_EQ(v3.trackSummaries[1].frames[DataKind], 20u);
  // Five constant channels take 2 words each, and two data channels take a header and 10 values
  // each: 10 + 22 = 32.
  EXPECT_EQ(v3.trackSummaries[1].wordCount, 5 * 2 + 2 * 11);
  // Values: raw in version 2, decoded (truncated toward zero) in version 3.
  ASSERT_EQ(v3.tracks.size(), 2u);
  EXPECT_EQ(ChannelValue(v2, v2.tracks[1], 3, 0), RotationValue(300));
  // The frame comes before the channel in these calls, so 3, 0 is r0 at frame 3. The source holds
  // 3 x 100 = 300 there and the conversion gives back 299, one step lower, so tests of converted
  // values must use bounds and not equality with the source.
  EXPECT_EQ(ChannelValue(v3, v3.tracks[1], 3, 0), 299 / 32767.0);
  EXPECT_EQ(ChannelValue(v2, v2.tracks[1], 3, 4), 0.75);
}

TEST(InspectDecode, KeepsOnlyTheTracksAskedFor) {
  for (const Bytes& bytes : {SmallVersion2(), ConvertInMemory(SmallVersion2())}) {
    KeepTracks one;
    one.only = 1;
    DataFile file;
    DecodeError error;
    ASSERT_TRUE(Decode(bytes, one, file, error));
    ASSERT_EQ(file.tracks.size(), 1u);
    // The list holds just the kept tracks, so position and track number differ: position 0 is
    // track 1. Track() looks up by number and gives a null pointer for one that wasn't kept.
    EXPECT_EQ(file.tracks[0].index, 1u);
    EXPECT_EQ(file.Track(0), nullptr);
    // A default KeepTracks keeps no track. The object still holds track 1 from the decode before,
    // so the empty list also shows that decoding drops earlier contents.
    ASSERT_TRUE(Decode(bytes, KeepTracks(), file, error));
    EXPECT_TRUE(file.tracks.empty());
  }
}

TEST(InspectDecode, EveryMalformedFileIsLocated) {
  const Bytes v3 = WorkedVersion3();
  auto with = [&](size_t at, int value) {
    Bytes b = v3;
    b[at] = static_cast<uint8_t>(value);
    return b;
  };
  // Sets both bytes of an interval header: the frame count with its compressed bit, then the
  // number of words.
  auto with2 = [&](size_t at, int first, int second) {
    Bytes b = with(at, first);
    b[at + 1] = static_cast<uint8_t>(second);
    return b;
  };
  auto prefix = [](const Bytes& b, size_t size) { return Bytes(b.begin(), b.begin() + size); };
  Bytes trailing = v3;
  trailing.push_back(0);
  Bytes v2 = WorkedVersion2();
  Bytes v2Frames = v2;
  // The claim is now 2 x 20 = 40 bytes of samples after the 13-byte header, with 20 there. The
  // first sample is whole, so the fault lies where the second should begin, 13 + 20 = 33.
  v2Frames[9] = 2;  // two frames claimed, one there
  struct Case {
    const char* what;
    Bytes bytes;
    uint64_t offset;
    std::string message;
  };
  // The offset names the part whose check failed. With 2 frames claimed, the shortfall shows only
  // after the whole channel block, so its start at 16 is told; with 0 claimed, the interval at 18
  // is already too much. The cut at 45 splits a value of t0: the fifth block starts at 16 + 4 x 6
  // = 40, its interval header at 42 and its value at 44.
  const Case cases[] = {
      {"version 4", with(0, 4), 0, "unknown version 4"},
      {"version 1", with(0, 1), 0, "unknown version 1"},
      {"empty", Bytes(), 0, "truncated file header"},
      {"track count cut", prefix(v3, 5), 4, "truncated file header"},
      {"name cut", prefix(v3, 8), 8, "truncated track name"},
      {"frame count cut", prefix(v3, 11), 9, "truncated file header"},
      {"v2 sample cut", prefix(v2, 32), 13, "truncated sample: 1 x 1 samples need 20 bytes, 19 follow the header"},
      {"v2 frames beyond the samples", v2Frames, 33,
       "truncated sample: 1 x 2 samples need 40 bytes, 20 follow the header"},
      {"shift missing", prefix(v3, 13), 13, "truncated translation shift"},
      {"shift 0", with(13, 0), 13, "translation shift 0 outside 1 to 15"},
      {"shift 16", with(13, 16), 13, "translation shift 16 outside 1 to 15"},
      {"track count too big", with(14, 15), 14, "track block count 15 but its channels hold 14 words"},
      {"data header, 3 words", with(19, 3), 18, "data interval header with 3 words for 1 frame"},
      {"compressed header, 3 words", with2(18, 0x81, 3), 18, "compressed interval header with 3 words for 1 frame"},
      {"compressed header, 1 word", with2(18, 0x86, 1), 18, "compressed interval header with 1 words for 6 frames"},
      {"no frames", with(18, 0), 18, "interval of no frames"},
      {"interval past its block", with(16, 1), 18, "interval reaches past its channel block"},
      {"frames short of the file", with(9, 2), 16, "channel block covers 1 of 2 frames"},
      {"frames beyond the file", with(9, 0), 18, "intervals cover more frames than the file has"},
      {"value cut", prefix(v3, 45), 44, "truncated interval"},
      {"track block cut", prefix(v3, 15), 14, "truncated track block"},
      {"trailing byte", trailing, 58, "bytes after the last track block"},
  };
  for (const Case& c : cases) {
    DataFile file;
    DecodeError error;
    // No track is kept here, yet the faults inside track blocks must still be found: choosing
    // tracks limits what is stored, not what is checked.
    EXPECT_FALSE(Decode(c.bytes, KeepTracks(), file, error)) << c.what;
    EXPECT_EQ(error.offset, c.offset) << c.what;
    // Compares only as many characters as the case gives, so a message may go on after them. The
    // offset is compared in full.
    EXPECT_EQ(error.message.compare(0, c.message.size(), c.message), 0) << c.what << ": " << error.message;
  }
}

TEST(InspectDecode, AnyDamageFailsCleanlyAtAPlaceInTheFile) {
  // Every cut of a valid file is malformed; every changed byte either still
  // decodes or fails at an offset inside the bytes read.
  const Bytes v3 = ConvertInMemory(SmallVersion2());
  KeepTracks all;
  all.all = true;
  for (size_t size = 0; size < v3.size(); ++size) {
    DataFile file;
    DecodeError error;
    Bytes cut(v3.begin(), v3.begin() + size);
    EXPECT_FALSE(Decode(cut, all, file, error)) << size;
    // An offset equal to size is allowed: it is where the first missing byte would have been.
    EXPECT_LE(error.offset, size) << size;
  }
  for (size_t at = 0; at < v3.size(); ++at) {
    // The values include the top bit alone and all bits but the top one, as that bit tells a
    // compressed interval from data in a header. Where the byte already has the value, the file is
    // unchanged and simply decodes.
    for (int value : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
      Bytes changed = v3;
      changed[at] = static_cast<uint8_t>(value);
      DataFile file;
      DecodeError error;
      if (!Decode(changed, all, file, error)) {
        EXPECT_LE(error.offset, changed.size()) << at;
        EXPECT_FALSE(error.message.empty()) << at;
      } else {
        // A change to a stored value can go unnoticed, but the number of values can't: each
        // channel must still have one for each frame, since later code indexes the channels by
        // frame.
        for (const LoadedTrack& track : file.tracks)
          for (const DecodedChannel& channel : track.decoded.channels)
            EXPECT_EQ(channel.quantized.size(), file.Frames()) << at;
      }
    }
  }
}

#ifndef _WIN32
// A read that fails is the system's fault, not the file's: it is told with
// the system's reason and where it was, never as a file cut short. The
// reads of a whole file and of a range of tracks alike.
ssize_t ReadFails(int, void*, size_t) {
  errno = EIO;
  return -1;
}
ssize_t ReadAtFails(int, void*, size_t, off_t) {
  errno = EIO;
  return -1;
}

TEST(InspectDecode, AReadThatFailsIsToldWithTheSystemsReason) {
  TempDir dir;
  const std::string path = (dir.path / "small.zor").string();
  WriteFileBytes(path, SmallVersion2());
  const std::string reason = std::strerror(EIO);
  DataFile file;
  std::string message;
  // The table is shared by the whole process, so the failing function stays in place for each
  // later read until ResetSystemCalls.
  SystemCalls.read = ReadFails;
  const bool loaded = LoadDataFile(path, KeepTracks(), file, message);
  // Comes before the checks, so that neither reporting a failure nor leaving the test early can
  // happen with the failing read still in the table.
  ResetSystemCalls();
  EXPECT_FALSE(loaded);
  EXPECT_EQ(message, path + ": cannot read at byte 0: " + reason);

  // LoadTrackRange works from a file whose header has been decoded, so this load has to succeed
  // first, with the system's own read back in place.
  ASSERT_TRUE(LoadDataFile(path, KeepTracks(), file, message)) << message;
  SystemCalls.pread = ReadAtFails;
  const bool ranged = LoadTrackRange(path, file, 0, 1, message);
  ResetSystemCalls();
  EXPECT_FALSE(ranged);
  // The samples start right after the header, so the first read of the range, and with it the
  // reported place, is at headerBytes.
  EXPECT_EQ(message, path + ": cannot read at byte " + std::to_string(file.headerBytes) + ": " + reason);
}
#endif

TEST(InspectSummary, GoldenTextOfBothVersions) {
  const Bytes original = SmallVersion2();
  // The names are passed just as text to print, as the data comes from memory. They must be the
  // ones the program's test uses, because both tests compare with the same golden constants.
  EXPECT_EQ(SummaryText("small-v2.zor", DecodeAll(original)), SmallVersion2Summary);
  EXPECT_EQ(SummaryText("small.zor", DecodeAll(ConvertInMemory(original))), SmallVersion3Summary);
}

TEST(InspectSummary, IgnoredBytesOfVersion2AreShown) {
  Bytes bytes = WorkedVersion2();
  // Version 2 takes extra bytes at the end and counts them, whereas the table of malformed files
  // shows that version 3 refuses even one.
  bytes.insert(bytes.end(), {1, 2, 3});
  DataFile file = DecodeAll(bytes);
  EXPECT_EQ(file.ignoredBytes, 3u);
  EXPECT_NE(SummaryText("x.zor", file).find("  ignored            3 bytes after the last sample\n"), std::string::npos);
}

TEST(InspectCompare, GoldenTextOfAGoodConversion) {
  const Bytes original = SmallVersion2();
  DataFile v2 = DecodeAll(original), v3 = DecodeAll(ConvertInMemory(original));
  Comparison comparison;
  std::string message;
  // The result tells only whether the two files can be compared. Values out of bounds don't make
  // it false; they are counted in beyond, so a caller has to look at both.
  ASSERT_TRUE(CompareFiles(v2, v3, comparison, message)) << message;
  EXPECT_EQ(comparison.beyond, 0u);
  EXPECT_EQ(ComparisonText("small-v2.zor", v2, "small.zor", v3, comparison), SmallComparison);
}

TEST(InspectCompare, AValueMovedOneStepTooFarIsFound) {
  const Bytes original = SmallVersion2();
  Bytes converted = ConvertInMemory(original);
  // Track 1's translation channel t0 is a data interval of 10 frames; change frame 6's word.
  ASSERT_TRUE(MoveDataValue(converted, 1, 4, 6, 2));
  DataFile v2 = DecodeAll(original);
  DataFile v3 = DecodeAll(converted);
  Comparison comparison;
  std::string message;
  ASSERT_TRUE(CompareFiles(v2, v3, comparison, message)) << message;
  EXPECT_EQ(comparison.beyond, 1u);
  EXPECT_EQ(comparison.firstBeyond.track, 1u);
  EXPECT_EQ(comparison.firstBeyond.channel, 4);
  EXPECT_EQ(comparison.firstBeyond.frame, 6u);
  // The worst error is kept for rotation and translation apart. The moved value is in t0, so it
  // has to show up under translation.
  const WorstError& largest = comparison.overall[TranslationKind];
  EXPECT_EQ(largest.frame, 6u);
  EXPECT_GT(largest.error, largest.bound);
  std::string text = ComparisonText("a", v2, "b", v3, comparison);
  EXPECT_NE(text.find("1 of 140 values beyond their bounds; the first at track 1 \"a\\x01\\\"b\" channel t0 frame 6"),
            std::string::npos)
      << text;
}

TEST(InspectCompare, FilesThatDoNotFitTogetherAreRefused) {
  const Bytes original = SmallVersion2();
  DataFile v2 = DecodeAll(original), v3 = DecodeAll(ConvertInMemory(original));
  DataFile other = DecodeAll(ConvertInMemory(WorkedVersion2()));
  Comparison comparison;
  std::string message;
  // The checks run in the order original version, converted version, shape. The first two calls
  // pass files of equal shape, so that their versions are the only reason to refuse them.
  EXPECT_FALSE(CompareFiles(v3, v3, comparison, message));
  EXPECT_EQ(message, "the original must be a version-2 file");
  EXPECT_FALSE(CompareFiles(v2, v2, comparison, message));
  EXPECT_EQ(message, "the converted file must be a version-3 file");
  EXPECT_FALSE(CompareFiles(v2, other, comparison, message));
  EXPECT_EQ(message, "the files differ in shape: 2 tracks x 10 frames against 1 tracks x 1 frames");
}

TEST(InspectCsv, GoldenValuesOfBothVersions) {
  const Bytes original = SmallVersion2();
  DataFile v2 = DecodeAll(original), v3 = DecodeAll(ConvertInMemory(original));
  EXPECT_EQ(CsvText(v2, v2.tracks[1]), SmallVersion2Csv);
  EXPECT_EQ(CsvText(v3, v3.tracks[1]), SmallVersion3Csv);
}

TEST(InspectSvg, PlotsBothLinesAndShadesEachCompressedInterval) {
  const Bytes original = ExampleClip();
  DataFile v2 = DecodeAll(original), v3 = DecodeAll(ConvertInMemory(original));
  const int channel = 2;
  PlotInput plot;
  // Holds each of the characters <, >, & and the quote, which must come out as entities for the
  // SVG to stay well formed.
  plot.title = "clip <arm> & \"r2\"";
  plot.file = &v3;
  plot.track = v3.Track(1);
  plot.channel = channel;
  plot.fileLabel = "decoded";
  plot.against = &v2;
  plot.againstTrack = v2.Track(1);
  plot.againstLabel = "original";
  std::string svg = SvgPlot(plot);
  size_t compressed = 0;
  for (const DecodedInterval& interval : plot.track->decoded.channels[channel].intervals) compressed += interval.compressed;
  // With a single compressed interval, a plot that shades only the first one would pass the count
  // below.
  ASSERT_GT(compressed, 1u);
  EXPECT_EQ(svg.compare(0, 5, "<svg "), 0);
  EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
  // Values: the decoded line and the original; below them the differences between the two and both bounds.
  EXPECT_EQ(Count(svg, "<polyline"), 5u);
  EXPECT_EQ(Count(svg, "<rect class=\"compressed\""), 2 * compressed);  // in both panels
  EXPECT_NE(svg.find(">decoded - original</text>"), std::string::npos);
  EXPECT_NE(svg.find(">bound</text>"), std::string::npos);
  EXPECT_NE(svg.find(">frame</text>"), std::string::npos);
  EXPECT_NE(svg.find(">value of r2 (rotation z)</text>"), std::string::npos);
  EXPECT_NE(svg.find(">clip &lt;arm&gt; &amp; &quot;r2&quot;</text>"), std::string::npos);
  for (const char* tick : {">0</text>", ">100</text>", ">200</text>", ">0.0</text>", ">0.4</text>"})
    EXPECT_NE(svg.find(tick), std::string::npos) << tick;
  // One point a frame on each line.
  size_t points = svg.find("points=\"");
  ASSERT_NE(points, std::string::npos);
  // Each point is written as x,y, so the commas between the quotes of the first points attribute
  // count the points. The 8 skipped characters are points=" itself.
  EXPECT_EQ(Count(svg.substr(points, svg.find('"', points + 8) - points), ","), v3.Frames());
  // The largest error against its bound, ringed on both panels and named, at the frame the check finds.
  double worst = -1.0;
  uint64_t worstFrame = 0;
  for (uint64_t f = 0; f < v3.Frames(); ++f) {
    // The original is taken as a float, as the bound is worked out from that value. Errors are
    // ranked by their share of the bound and not by size, because the bound depends on the value:
    // a smaller error may be the worse one.
    const float sample = static_cast<float>(ChannelValue(v2, *v2.Track(1), f, channel));
    const double error = std::fabs(ChannelValue(v3, *v3.Track(1), f, channel) - sample);
    const double fraction = error / ValueBound(v3.tolerance, RotationScale, sample);
    if (fraction > worst) worst = fraction, worstFrame = f;
  }
  EXPECT_EQ(Count(svg, "<circle class=\"worst\""), 2u);
  // The error and its share are rounded to the digits the plot prints, so the label can be looked
  // up as plain text.
  const std::string label = FormatText(">largest error %.3g at frame %llu: %.1f%% of its bound</text>",
                                       std::fabs(ChannelValue(v3, *v3.Track(1), worstFrame, channel) -
                                                 static_cast<float>(ChannelValue(v2, *v2.Track(1), worstFrame, channel))),
                                       static_cast<unsigned long long>(worstFrame), 100.0 * worst);
  EXPECT_NE(svg.find(label), std::string::npos) << label;
}

// Inside a page: the page's namespace and no marker, and every id the plot
// refers to is its own, so that many plots can share one page.
TEST(InspectSvg, APlotForAPageHasIdsOfItsOwn) {
  const Bytes original = ExampleClip();
  DataFile v2 = DecodeAll(original), v3 = DecodeAll(ConvertInMemory(original));
  PlotInput plot;
  plot.file = &v3;
  plot.track = v3.Track(1);
  plot.channel = 5;
  plot.against = &v2;
  plot.againstTrack = v2.Track(1);
  plot.inPage = true;
  plot.idPrefix = "f7-";
  const std::string svg = SvgPlot(plot);
  EXPECT_EQ(svg.compare(0, 11, "<svg width="), 0) << svg.substr(0, 80);
  EXPECT_EQ(svg.find("xmlns"), std::string::npos);
  EXPECT_EQ(svg.find("<desc>"), std::string::npos);
  std::vector<std::string> ids, references;
  // The space before id keeps other attributes whose names end in id from matching. The 5
  // characters skipped are the space, id, the equals sign and the quote.
  for (size_t at = svg.find(" id=\""); at != std::string::npos; at = svg.find(" id=\"", at + 1))
    ids.push_back(svg.substr(at + 5, svg.find('"', at + 5) - at - 5));
  for (size_t at = svg.find("url(#"); at != std::string::npos; at = svg.find("url(#", at + 1))
    references.push_back(svg.substr(at + 5, svg.find(')', at) - at - 5));
  EXPECT_EQ(ids, (std::vector<std::string>{"f7-values", "f7-strip", "f7-errors"}));
  // Without a reference the loop below would check nothing and pass.
  ASSERT_FALSE(references.empty());
  for (const std::string& reference : references)
    EXPECT_NE(std::find(ids.begin(), ids.end(), reference), ids.end()) << reference;
}

TEST(InspectSvg, ValuesThatAreNotNumbersBreakTheLine) {
  std::vector<RawSample> samples;
  // The break at frame 4 leaves frames 0 to 3 and 5 to 8, hence two lines. No original is given,
  // so no line for it, for the differences or for bounds adds to the count.
  for (int f = 0; f < 9; ++f) samples.push_back(StillSample(f == 4 ? std::nanf("") : static_cast<float>(f)));
  DataFile file = DecodeAll(BuildVersion2({"n"}, 9, samples));
  PlotInput plot;
  plot.file = &file;
  plot.track = file.Track(0);
  plot.channel = 4;
  std::string svg = SvgPlot(plot);
  EXPECT_EQ(Count(svg, "<polyline"), 2u);
  EXPECT_EQ(Count(svg, "nan"), 0u);
}

// The number of a numeric attribute of an SVG element, as written.
double Attribute(const std::string& element, const std::string& name) {
  // The leading space keeps "width" from matching inside "stroke-width". Three characters surround
  // the name: the space, the equals sign and the quote. An absent attribute gives -1, which fails
  // the checks for a least width.
  const size_t at = element.find(" " + name + "=\"");
  return at == std::string::npos ? -1.0 : std::stod(element.substr(at + name.size() + 3));
}

std::vector<std::string> Elements(const std::string& svg, const std::string& start) {
  // Each entry runs from "<" up to but without the first ">", so it holds the attributes and not
  // the text that follows. Callers that need the text look the entry up in the SVG again and read
  // on after the ">".
  std::vector<std::string> elements;
  for (size_t at = svg.find(start); at != std::string::npos; at = svg.find(start, at + 1))
    elements.push_back(svg.substr(at, svg.find('>', at) - at));
  return elements;
}

// 3000 frames of one track whose channel r0 moves all the time but for a
// still stretch of 10 frames every 200: thousands of frames, and compressed
// runs of 6 to 10 (data goes out 5 frames at a time, so a run starts within
// the first 5 frames of a stretch).
Bytes LongClipWithShortRuns() {
  std::vector<RawSample> samples;
  // Starts low to leave room: 15 still stretches of 10 leave 2850 moving frames, so r0 ends at
  // -12000 + 2850 x 7 = 7950, within the 16 bits of a rotation value.
  int r0 = -12000;
  for (int f = 0; f < 3000; ++f) {
    if (f % 200 >= 10) r0 += 7;
    samples.push_back(Sample(r0, 0, 0, 32767, 0.0f, 1.0f, 0.0f));
  }
  return BuildVersion2({"joint"}, 3000, samples);
}

TEST(InspectSvg, EveryIntervalOfALongClipShowsInTheStrip) {
  const Bytes original = LongClipWithShortRuns();
  DataFile v3 = DecodeAll(ConvertInMemory(original));
  PlotInput plot;
  plot.file = &v3;
  plot.track = v3.Track(0);
  plot.channel = 0;
  const std::string svg = SvgPlot(plot);
  uint32_t compressed = 0, data = 0, shortRuns = 0;
  for (const DecodedInterval& interval : plot.track->decoded.channels[0].intervals) {
    (interval.compressed ? compressed : data) += 1;
    // Counts the compressed intervals of at most 10 frames, the ones a strip of one rectangle an
    // interval could lose. The check below makes sure that the clip really has them.
    shortRuns += interval.compressed && interval.frames <= 10;
  }
  ASSERT_GE(shortRuns, 10u);
  const std::vector<std::string> strip = Elements(svg, "<rect class=\"strip-compressed\"");
  EXPECT_EQ(strip.size(), compressed);
  EXPECT_EQ(Elements(svg, "<rect class=\"strip-data\"").size(), data);
  // 6 of 3000 frames over 840 pixels would be 1.7 pixels: each is drawn at least 2 wide.
  for (const std::string& rect : strip) EXPECT_GE(Attribute(rect, "width"), 2.0) << rect;
  // The counts and the size in the line under the title.
  const DataFile v2 = DecodeAll(original);
  // The text gives the counts for this channel first and those for the whole track after them,
  // compressed before data in both pairs.
  const std::string info = FormatText(">r0 (rotation x): %u compressed and %u data intervals, of %u and %u in the track; ",
                                      compressed, data, v3.trackSummaries[0].intervals[CompressedKind],
                                      v3.trackSummaries[0].intervals[DataKind]);
  EXPECT_NE(svg.find(info), std::string::npos) << info;
  // The share is worked out from the real version-2 bytes, which the plot isn't given here: it
  // must reach the same size from the converted file alone.
  const std::string size = FormatText("; the file is %llu bytes, %.1f%% of its version-2 size</text>",
                                      static_cast<unsigned long long>(v3.size),
                                      100.0 * static_cast<double>(v3.size) / static_cast<double>(v2.size));
  EXPECT_NE(svg.find(size), std::string::npos) << size;
}

TEST(InspectSvg, AFrameRangeShowsOnlyItsFrames) {
  DataFile v3 = DecodeAll(ConvertInMemory(LongClipWithShortRuns()));
  PlotInput plot;
  plot.file = &v3;
  plot.track = v3.Track(0);
  plot.channel = 0;
  // The end isn't included, so this is frames 1000 to 1099 and 100 points. The --frames option of
  // the program counts both ends instead: 2-5 there is four frames.
  plot.frames = FrameRange{1000, 1100};
  const std::string svg = SvgPlot(plot);
  size_t points = svg.find("points=\"");
  ASSERT_NE(points, std::string::npos);
  EXPECT_EQ(Count(svg.substr(points, svg.find('"', points + 8) - points), ","), 100u);
  // The frames from 1000 to 1099 hold one still stretch, 1000 to 1009, and moving frames.
  EXPECT_EQ(Elements(svg, "<rect class=\"strip-compressed\"").size(), 1u);
  for (const char* tick : {">1000</text>", ">1050</text>"}) EXPECT_NE(svg.find(tick), std::string::npos) << tick;
  // A tick at 0 would mean that the frame axis still starts at the beginning of the clip.
  EXPECT_EQ(svg.find(">0</text>"), std::string::npos);
  EXPECT_NE(svg.find(" (1 and 1 in view), of "), std::string::npos);
}

TEST(InspectSvg, AConstantChannelIsShownOverAFewBounds) {
  std::vector<RawSample> samples;
  for (int f = 0; f < 300; ++f) samples.push_back(Sample(1000, 0, 0, 32767, 3.0f, 0.0f, 0.0f));
  const Bytes original = BuildVersion2({"still"}, 300, samples);
  DataFile v2 = DecodeAll(original), v3 = DecodeAll(ConvertInMemory(original));
  PlotInput plot;
  plot.file = &v3;
  plot.track = v3.Track(0);
  plot.channel = 0;
  plot.against = &v2;
  plot.againstTrack = v2.Track(0);
  const std::string svg = SvgPlot(plot);
  // The value ticks of the upper panel (those left of it) span at least 2 x 4 bounds.
  const double bound = ValueBound(v3.tolerance, RotationScale, 1000.0f / 32767.0f);
  // Start crossed over, so that if no tick is found the difference is far below zero and the first
  // check fails.
  double low = 1e9, high = -1e9;
  // Splits the SVG where the clip path of the lower panel is defined, so the ticks of the error
  // scale, which are at the same x, stay out of the count.
  const size_t errorsPanel = svg.find("<clipPath id=\"errors\"");
  for (const std::string& text : Elements(svg.substr(0, errorsPanel), "<text x=\"88.0\"")) {
    const double value = std::stod(svg.substr(svg.find(text) + text.size() + 1));
    low = std::min(low, value);
    high = std::max(high, value);
  }
  EXPECT_GE(high - low, 8 * bound) << low << " " << high;
  EXPECT_LT(high - low, 20 * bound) << low << " " << high;
}

TEST(InspectSvg, ALongPathIsShortenedInTheMiddleToFit) {
  const Bytes original = ExampleClip();
  DataFile v2 = DecodeAll(original), v3 = DecodeAll(ConvertInMemory(original));
  const std::string folder = "assets/characters/hero_variants/locomotion/run_cycles/motion_capture_session_2023/";
  PlotInput plot;
  plot.file = &v3;
  plot.track = v3.Track(1);
  plot.channel = 2;
  plot.path = folder + "take_0042/hero_run_forward_loop.zor";
  // The part after the path is also given by itself, so the plot can shorten the path alone. title
  // must be path followed by titleEnd for the two to agree.
  plot.titleEnd = ", track 1 \"arm\", channel r2";
  plot.title = plot.path + plot.titleEnd;
  plot.fileLabel = "decoded: " + plot.path;
  plot.against = &v2;
  plot.againstTrack = v2.Track(1);
  plot.againstLabel = "original: backup/" + folder + "take_0042/hero_run_forward_loop.zor";
  const std::string svg = SvgPlot(plot);
  // One character of three UTF-8 bytes, U+2026.
  const std::string ellipsis = "\xE2\x80\xA6";
  // The title keeps the start and the end of the path, and all that follows it.
  const size_t title = svg.find(">assets/characters/");
  ASSERT_NE(title, std::string::npos) << svg.substr(0, 600);
  std::string titleText = svg.substr(title + 1, svg.find('<', title) - title - 1);
  // Turns the entities back into quotes before measuring: on the page &quot; is one character
  // wide, not six. The search can start over each time because the replacement holds no further
  // match.
  for (size_t at = titleText.find("&quot;"); at != std::string::npos; at = titleText.find("&quot;"))
    titleText.replace(at, 6, "\"");
  EXPECT_NE(titleText.find(ellipsis), std::string::npos) << titleText;
  EXPECT_NE(titleText.find("hero_run_forward_loop.zor, track 1 \"arm\", channel r2"), std::string::npos)
      << titleText;
  EXPECT_LE(TextWidth(titleText, 16), 960 - 32) << titleText;
  // Both labels and the key of the shading fit in one row over the plot.
  const std::vector<std::string> legend = Elements(svg, "<text x=\"");
  double right = 0.0;
  bool swatch = false;
  for (const std::string& element : legend) {
    const size_t at = svg.find(element);
    const std::string text = svg.substr(at + element.size() + 1, svg.find('<', at + 1) - at - element.size() - 1);
    // Only texts on the row at y 68 belong to the legend; titles, ticks and axis names are passed
    // over.
    if (Attribute(element, "y") != 68.0) continue;
    right = std::max(right, Attribute(element, "x") + TextWidth(text, 13));
    swatch = swatch || text == "compressed interval";
    // Both labels hold the long path and must be shortened, each keeping the word at its start
    // that tells the decoded line from the original.
    if (text.compare(0, 9, "decoded: ") == 0 || text.compare(0, 10, "original: ") == 0) {
      EXPECT_NE(text.find(ellipsis), std::string::npos) << text;
    }
  }
  // Makes sure the key of the shading was seen on that row, so that it counts in the right edge
  // checked next.
  EXPECT_TRUE(swatch);
  EXPECT_LE(right, 936.0);
}

TEST(InspectSvg, FitTextCutsWholeCharactersInTheMiddle) {
  EXPECT_EQ(FitText("short", 100, 13), "short");
  // 36 characters are too wide for 120 at size 13, so the middle has to go while both ends remain.
  const std::string fitted = FitText("abcdefghijklmnopqrstuvwxyz0123456789", 120, 13);
  EXPECT_LE(TextWidth(fitted, 13), 120);
  EXPECT_EQ(fitted.compare(0, 3, "abc"), 0) << fitted;
  EXPECT_EQ(fitted.substr(fitted.size() - 3), "789") << fitted;
  // Two-byte characters stay whole.
  const std::string accents = FitText("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 50, 13);
  // Steps from character to character by first byte: C3 starts the two bytes of an accented
  // letter, E2 the three of the ellipsis. A cut inside a character would leave some other byte at
  // a step and stop the loop.
  for (size_t i = 0; i < accents.size();) {
    const unsigned char c = static_cast<unsigned char>(accents[i]);
    ASSERT_TRUE(c == 0xC3 || c == 0xE2) << accents;
    i += c == 0xC3 ? 2 : 3;
  }
}

// Paths and names are any bytes; a plot shows them as the table does, so
// that the SVG is always text an XML parser takes and still tells each byte.
TEST(InspectSvg, NamesThatAreNotUtf8ComeOutAsValidTextThatTellsTheirBytes) {
  const Bytes original = ExampleClip();
  DataFile v2 = DecodeAll(original), v3 = DecodeAll(ConvertInMemory(original));
  struct Case {
    std::string bytes, shown;
  };
  // The first seven have bytes to be told as \xNN: overlong forms of "/" in two and three bytes,
  // U+D800, U+110000, a first byte without its second, and control characters. The last is valid,
  // so its accented letter stays as it is and only the markup characters become entities. In a new
  // case, a letter right after a \x escape must not be a hex digit, or the compiler reads it as
  // part of the escape.
  const Case cases[] = {
      {"\xFF\xFE\xC0\xAF", "\\xFF\\xFE\\xC0\\xAF"},
      {"over\xC0\xAFlong", "over\\xC0\\xAFlong"},
      {"over\xE0\x80\xAFlong", "over\\xE0\\x80\\xAFlong"},
      {"sur\xED\xA0\x80rogate", "sur\\xED\\xA0\\x80rogate"},
      {"past\xF4\x90\x80\x80max", "past\\xF4\\x90\\x80\\x80max"},
      {"lone\xC3", "lone\\xC3"},
      {"ctrl\x01\x1B", "ctrl\\x01\\x1B"},
      {"caf\xC3\xA9 & <b>", "caf\xC3\xA9 &amp; &lt;b&gt;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    PlotInput plot;
    plot.file = &v3;
    plot.track = v3.Track(1);
    plot.channel = 2;
    plot.against = &v2;
    plot.againstTrack = v2.Track(1);
    plot.path = "clips/" + c.bytes + ".zor";
    plot.titleEnd = ", track 1 \"" + c.bytes + "\", channel r2";
    plot.title = plot.path + plot.titleEnd;
    plot.fileLabel = "decoded: " + c.bytes;
    plot.againstLabel = "original: " + c.bytes;
    // Both forms of the plot are tried, the file of its own and the one inside a page, as their
    // opening markup differs.
    for (bool inPage : {false, true}) {
      plot.inPage = inPage;
      // The small plot gets the same input but is checked only for text a parser takes; what it
      // shows of the names is left open.
      for (const std::string& svg : {SvgPlot(plot), SmallSvgPlot(plot, 340, 130)}) {
        const size_t bad = FirstNonXmlText(svg);
        EXPECT_EQ(bad, std::string::npos) << svg.substr(bad == std::string::npos ? 0 : bad, 16);
      }
      const std::string svg = SvgPlot(plot);
      // The name appears twice in the title, in the path and as the track name, so both have to be
      // escaped alike. The quotes round the track name turn into entities, too.
      EXPECT_NE(svg.find(">clips/" + c.shown + ".zor, track 1 &quot;" + c.shown + "&quot;, channel r2</text>"),
                std::string::npos)
          << svg.substr(0, 700);
      EXPECT_NE(svg.find(">decoded: " + c.shown + "</text>"), std::string::npos);
    }
  }
}

}  // namespace
