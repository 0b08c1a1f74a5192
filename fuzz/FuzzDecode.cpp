// Arbitrary bytes through the decoder. It must not crash, and what it
// accepts must hold together: every channel of a track covers the frame
// count, its intervals follow one another, and the counts add up.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "convert/format/Decoder.h"
#include "convert/format/Format.h"
#include "convert/format/Streams.h"

namespace {

// Aborting is what makes the fuzzer report the input; a plain return would count as a pass.
[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "decoder accepted a broken form: %s\n", what);
  std::abort();
}

void CheckTrack(const DecodedTrack& track, int32_t frameCount) {
  // A negative frame count is taken as 0, as the decoder takes it, so such a track must have empty
  // channels.
  const uint32_t frames = frameCount > 0 ? static_cast<uint32_t>(frameCount) : 0;
  uint32_t words = 0;
  for (const DecodedChannel& channel : track.channels) {
    if (channel.quantized.size() != frames) Broken("a channel does not cover the frame count");
    uint32_t next = 0, channelWords = 0;
    for (const DecodedInterval& interval : channel.intervals) {
      if (interval.firstFrame != next || interval.frames == 0) Broken("intervals do not follow one another");
      if (interval.compressed && interval.frames > 127) Broken("a compressed interval too long");
      next += interval.frames;
      // A compressed interval takes a header and one shared value, a data interval a header and
      // one word per frame: 5 data frames make 6 words.
      channelWords += interval.compressed ? 2u : interval.frames + 1u;
    }
    if (next != frames) Broken("the intervals do not cover the frame count");
    if (channelWords != channel.wordCount) Broken("a channel's intervals do not add up to its count");
    words += channel.wordCount;
  }
  if (words != track.wordCount) Broken("a track's channels do not add up to its count");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InputStream in;
  AttachInputBytes(in, data, size);
  Decoder decoder;
  decoder.in = &in;
  FileHeader header;
  // Refusing the input is a valid outcome here and below; only what the decoder accepts is
  // checked.
  if (!DecodeFileHeader(decoder, header)) return 0;
  if (decoder.offset > size) Broken("offset beyond the input");
  if (header.version == Version2) {
    std::vector<RawSample> samples;
    // With no tracks a frame reads no bytes and so cannot fail, and the loop below would run for
    // as many frames as the header claims, up to 2^31 - 1.
    if (header.tracks.empty()) return 0;
    for (int32_t f = 0; f < header.frameCount; ++f)
      if (!DecodeVersion2Frame(decoder, static_cast<uint16_t>(header.tracks.size()), samples)) break;
  } else {
    Version3Layout layout;
    if (!DecodeTranslationShift(decoder, layout)) return 0;
    // The smallest shift accepted is 1, which gives (1 << 1) - 1 = 1.
    if (layout.translationScale < 1.0f) Broken("a translation scale below 1");
    DecodedTrack track;
    for (size_t t = 0; t < header.tracks.size(); ++t) {
      // A refused track leaves the decoder somewhere inside its block, so no later track can be
      // read, and the partly filled one is not checked.
      if (!DecodeTrack(decoder, header.frameCount, track)) break;
      CheckTrack(track, header.frameCount);
    }
  }
  if (decoder.offset > size) Broken("offset beyond the input");
  return 0;
}
