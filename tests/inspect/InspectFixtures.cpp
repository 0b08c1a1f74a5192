/*
 * Supplies tests with small clips as bytes, the text expected for them, and helpers for checking
 * output. The summary, comparison and CSV strings all describe the clip SmallVersion2 builds,
 * before and after conversion, so a changed sample or name there means working them out again.
 * MoveDataValue edits one stored value of a version-3 clip in place: it decodes the bytes, has
 * TranslationDataValueOffset walk the decoded layout to a byte position, and rewrites the word
 * there. The remaining functions split text, test a prefix and check characters for XML.
 */
#include "InspectFixtures.h"

#include <gtest/gtest.h>

#include <cstring>

#include "convert/run/FileConverter.h"

// Samples go in frame by frame, with both tracks inside each frame. Track 0 never moves; in track
// 1 only r0 and t0 change. The second name holds a control character and a quote, so output has to
// escape it.
Bytes SmallVersion2() {
  std::vector<RawSample> samples;
  for (int f = 0; f < 10; ++f) {
    samples.push_back(StillSample(1.5f, -0.25f, 0.0f));
    samples.push_back(Sample(100 * f, 0, 0, 32767, 0.25f * f, 0.5f, 0.0f));
  }
  return BuildVersion2({"hip", "a\x01\"b"}, 10, samples);
}

// One track "A" with one frame, low byte first: 0xFF 0x7F is rotation 32767, and the last three
// floats are 1.5, -0.25 and 0.
Bytes WorkedVersion2() {
  return MakeBytes({0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x41, 0x01, 0x00, 0x00, 0x00,
                    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x7F, 0x00, 0x00, 0xC0, 0x3F,
                    0x00, 0x00, 0x80, 0xBE, 0x00, 0x00, 0x00, 0x00});
}

// The same clip converted, with shift 14 and so scale 16383: 1.5 becomes 24574 (0xFE 0x5F) and
// -0.25 becomes -4095 (0x01 0xF0), both truncated toward zero.
Bytes WorkedVersion3() {
  return MakeBytes({0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x41, 0x01, 0x00, 0x00, 0x00, 0x0E, 0x0E, 0x00,
                    0x02, 0x00, 0x01, 0x02, 0x00, 0x00, 0x02, 0x00, 0x01, 0x02, 0x00, 0x00, 0x02, 0x00, 0x01, 0x02,
                    0x00, 0x00, 0x02, 0x00, 0x01, 0x02, 0xFF, 0x7F, 0x02, 0x00, 0x01, 0x02, 0xFE, 0x5F, 0x02, 0x00,
                    0x01, 0x02, 0x01, 0xF0, 0x02, 0x00, 0x01, 0x02, 0x00, 0x00});
}

// Channel indexes decoded.channels directly, and the track must have been kept when decoding. For
// the converted small clip, track 1, channel 4 (t0), frame 3 lies 54 bytes past the track's
// offset.
uint64_t TranslationDataValueOffset(const DataFile& file, uint32_t track, int channel, uint64_t frame) {
  const LoadedTrack* loaded = file.Track(track);
  uint64_t offset = file.trackSummaries.at(track).offset + 2;
  // A channel takes a two-byte count plus its words; wordCount leaves out the count itself.
  for (int c = 0; c < channel; ++c) offset += 2 + 2 * uint64_t{loaded->decoded.channels[c].wordCount};
  offset += 2;
  for (const DecodedInterval& interval : loaded->decoded.channels[channel].intervals) {
    if (frame < interval.firstFrame + interval.frames) {
      // A compressed interval has no word per frame to point at, so landing in one fails the test,
      // though the function still returns.
      EXPECT_FALSE(interval.compressed);
      return offset + 2 + 2 * (frame - interval.firstFrame);
    }
    offset += interval.compressed ? 4 : 2 + 2 * uint64_t{interval.frames};
  }
  ADD_FAILURE() << "no such frame";
  return 0;
}

// Returns false, with the bytes untouched, if they do not decode. All tracks are kept because the
// offset walk reads their intervals.
bool MoveDataValue(Bytes& bytes, uint32_t track, int channel, uint64_t frame, int steps) {
  KeepTracks all;
  all.all = true;
  InputStream in;
  AttachInputBytes(in, bytes.data(), bytes.size());
  DataFile file;
  DecodeError error;
  if (!DecodeDataFile(in, bytes.size(), all, file, error)) return false;
  const uint64_t offset = TranslationDataValueOffset(file, track, channel, frame);
  // The sum wraps to 16 bits, so negative steps work and a stored -1 (0xFFFF) moved by 1 becomes
  // 0.
  StoreU16(&bytes[offset], static_cast<uint16_t>(LoadU16(&bytes[offset]) + steps));
  return true;
}

// Worked out by hand: the shift is 13 (largest translation 2.25), the scale
// 8191; values are truncated toward zero, so 100 comes back as 99 and 1.25 as
// 10238 / 8191.
const char* const SmallVersion2Summary =
    "small-v2.zor\n"
    "  version            2\n"
    "  tracks             2\n"
    "    0    \"hip\"\n"
    "    1    \"a\\x01\\\"b\"\n"
    "  frames             10\n"
    "  size               421 bytes (header 21 + 2 x 10 x 20)\n";
// The 146 bytes are 21 of header, 1 for the shift, then 16 + 2 x words per track: 44 and 80. Track
// 1 has five compressed intervals of 2 words and two data intervals of 11, giving 32.
const char* const SmallVersion3Summary =
    "small.zor\n"
    "  version            3\n"
    "  tracks             2\n"
    "    0    \"hip\"\n"
    "    1    \"a\\x01\\\"b\"\n"
    "  frames             10\n"
    "  translation shift  13\n"
    "  translation scale  8191\n"
    "  tolerance          3.05176e-05\n"
    "  track  words  compressed  average  data  average  name\n"
    "      0     14           7     10.0     0        -  \"hip\"\n"
    "      1     32           5     10.0     2     10.0  \"a\\x01\\\"b\"\n"
    "    all     46          12     10.0     2     10.0\n"
    "  size               146 bytes; version-2 form 421 bytes (34.7%)\n";
// The 140 values are 2 tracks x 10 frames x 7 channels. Where errors tie, the earliest place is
// named: -0.25 in track 0 and 0.25 in track 1 both miss by 0.75 / 8191.
const char* const SmallComparison =
    "original   small-v2.zor: version 2, 2 tracks, 10 frames\n"
    "converted  small.zor: version 3, translation shift 13, scale 8191, tolerance 3.05176e-05\n"
    "all tracks\n"
    "  rotation     worst error 3.05185e-05 of its bound 4.57788e-05 (66.67%) at track 1 \"a\\x01\\\"b\" channel r0 frame 1\n"
    "  translation  worst error 9.15639e-05 file units of its bound 0.000137463 file units (66.61%) at track 0 \"hip\" "
    "channel t1 frame 0\n"
    "track 0 \"hip\"\n"
    "  rotation     worst error 0 of its bound 4.57773e-05 (0.00%) at channel r0 frame 0\n"
    "  translation  worst error 9.15639e-05 file units of its bound 0.000137463 file units (66.61%) at channel t1 frame 0\n"
    "track 1 \"a\\x01\\\"b\"\n"
    "  rotation     worst error 3.05185e-05 of its bound 4.57788e-05 (66.67%) at channel r0 frame 1\n"
    "  translation  worst error 9.15639e-05 file units of its bound 0.000137463 file units (66.61%) at channel t0 frame 1\n"
    "all 140 values within their bounds\n";
// Track 1 as stored: rotations are divided by 32767, so frame 1 shows 100 / 32767.
const char* const SmallVersion2Csv =
    "frame,r0,r1,r2,r3,t0,t1,t2\n"
    "0,0,0,0,1,0,0.5,0\n"
    "1,0.00305185094,0,0,1,0.25,0.5,0\n"
    "2,0.00610370189,0,0,1,0.5,0.5,0\n"
    "3,0.00915555283,0,0,1,0.75,0.5,0\n"
    "4,0.0122074038,0,0,1,1,0.5,0\n"
    "5,0.0152592547,0,0,1,1.25,0.5,0\n"
    "6,0.0183111057,0,0,1,1.5,0.5,0\n"
    "7,0.0213629566,0,0,1,1.75,0.5,0\n"
    "8,0.0244148076,0,0,1,2,0.5,0\n"
    "9,0.0274666585,0,0,1,2.25,0.5,0\n";
// Track 1 after conversion: 0.5 comes back as 4095 / 8191, while whole numbers such as 1 and 2
// survive exactly.
const char* const SmallVersion3Csv =
    "frame,r0,r1,r2,r3,t0,t1,t2\n"
    "0,0,0,0,1,0,0.499938957,0\n"
    "1,0.00302133244,0,0,1,0.249908436,0.499938957,0\n"
    "2,0.00607318339,0,0,1,0.499938957,0.499938957,0\n"
    "3,0.00912503433,0,0,1,0.749969479,0.499938957,0\n"
    "4,0.0121768853,0,0,1,1,0.499938957,0\n"
    "5,0.0152287362,0,0,1,1.24990844,0.499938957,0\n"
    "6,0.0182805872,0,0,1,1.49993896,0.499938957,0\n"
    "7,0.0213324381,0,0,1,1.74996948,0.499938957,0\n"
    "8,0.0243842891,0,0,1,2,0.499938957,0\n"
    "9,0.02743614,0,0,1,2.24990844,0.499938957,0\n";

// A final newline adds no empty line, but empty lines in between are kept: "a\n\nb" gives three
// entries.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A text shorter than the prefix compares unequal, since compare stops at the text's end.
bool StartsWith(const std::string& text, const std::string& start) { return text.compare(0, start.size(), start) == 0; }

// Returns the byte offset of the first bad character, or npos if there is none. Bad means a
// control character other than tab, newline or carriage return, an ampersand that opens none of
// the listed entities, or malformed UTF-8.
size_t FirstNonXmlText(const std::string& text) {
  static const char* const Entities[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;", "&#39;"};
  for (size_t at = 0; at < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return at;
      if (c == '&') {
        bool entity = false;
        for (const char* name : Entities) entity = entity || text.compare(at, std::strlen(name), name) == 0;
        if (!entity) return at;
      }
      at += 1;
      continue;
    }
    // The code point decoded, then held against the least its length may carry.
    const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    // Length 0 means a continuation byte with no lead before it. The size test must come before
    // the loop below reads the following bytes.
    if (length == 0 || c > 0xF7 || at + length > text.size()) return at;
    // The mask keeps the lead byte's payload bits: 0xC3 0xA9 gives 3, then 3 x 64 + 0x29 = 0xE9.
    uint32_t point = c & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
      const unsigned char next = static_cast<unsigned char>(text[at + i]);
      if ((next & 0xC0) != 0x80) return at;
      point = (point << 6) | (next & 0x3F);
    }
    const uint32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    // Rejects overlong forms, such as 0xC0 0xAF for a plain slash, as well as surrogates and
    // values past the end of Unicode.
    if (point < least || (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF) return at;
    at += length;
  }
  return std::string::npos;
}
