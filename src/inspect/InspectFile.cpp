/*
 * Reads a data file of version 2 or 3 into a DataFile and turns the result into text: a summary,
 * CSV rows and failure messages. LoadDataFile opens the file and hands a stream to DecodeDataFile,
 * which reads the header and then takes the body branch for its version. The header size and the
 * track offsets stored on the way are what LoadTrackRange later uses to read a few tracks without
 * a full decode. A failure is reported as false plus a message that names the path and, once
 * decoding has begun, a byte offset.
 */
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "convert/samples/SampleRules.h"
#include "convert/samples/StreamConverter.h"
#include "inspect/Inspect.h"
#include "inspect/Text.h"
#include "platform/Platform.h"

// Formats into a stack buffer first; only a longer result is formatted a second time, into a heap
// buffer of the exact size. A formatting error gives an empty string.
std::string FormatText(const char* format, ...) {
  char small[256];
  va_list args;
  va_start(args, format);
  int length = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (length < 0) return std::string();
  // The returned length leaves out the terminator, so 255 characters still fit here and 256 take
  // the second pass.
  if (static_cast<size_t>(length) < sizeof small) return std::string(small, static_cast<size_t>(length));
  std::vector<char> large(static_cast<size_t>(length) + 1);
  // The first vsnprintf used up the argument list, so it has to be started again.
  va_start(args, format);
  std::vsnprintf(large.data(), large.size(), format, args);
  va_end(args);
  return std::string(large.data(), static_cast<size_t>(length));
}

// Searches by the track's index in the file, not by position, because tracks holds only the kept
// ones: with track 5 alone loaded, it sits at position 0. Null means that the track is not loaded.
// The pointer lasts only until tracks is changed.
const LoadedTrack* DataFile::Track(uint32_t index) const {
  for (const LoadedTrack& track : tracks)
    if (track.index == index) return &track;
  return nullptr;
}

// Adds 10 fixed bytes, 2 plus the name length for each track, and one raw sample per track and
// frame. One track named "hip" with 10 frames of 20-byte samples makes 10 + 5 + 200 = 215.
uint64_t Version2Size(const FileHeader& header) {
  uint64_t bytes = 4 + 2 + 4;
  for (const TrackName& name : header.tracks) bytes += 2 + name.name.size();
  // A negative count would become a huge unsigned number, so it counts as no frames.
  uint64_t frames = header.frameCount > 0 ? static_cast<uint64_t>(header.frameCount) : 0;
  return bytes + header.tracks.size() * frames * RawSampleBytes;
}

namespace {

bool Keeps(const KeepTracks& keep, uint32_t track) { return keep.all || keep.only == static_cast<int64_t>(track); }

// Samples are stored frame by frame with all tracks side by side, so each frame is decoded whole
// even if one track is kept.
bool DecodeVersion2Body(Decoder& decoder, uint64_t size, const KeepTracks& keep, DataFile& file, DecodeError& error) {
  const uint64_t trackCount = file.header.tracks.size();
  const uint64_t frames = file.Frames();
  // Guards the unsigned subtraction, which would wrap if the header reached past the given size.
  const uint64_t available = size > file.headerBytes ? size - file.headerBytes : 0;
  // Checked against the size first, so that no count can make us allocate more than the file holds.
  if (trackCount > 0 && available / RawSampleBytes / trackCount < frames) {
    // The fault points just past the last whole sample: with a 15-byte header, 50 bytes after it
    // and 20-byte samples, 2 are whole and the offset is 15 + 40 = 55.
    uint64_t whole = available / RawSampleBytes;
    return Fault(error, file.headerBytes + whole * RawSampleBytes,
                 FormatText("truncated sample: %llu x %llu samples need %llu bytes, %llu follow the header",
                            static_cast<unsigned long long>(trackCount), static_cast<unsigned long long>(frames),
                            static_cast<unsigned long long>(trackCount * frames * RawSampleBytes),
                            static_cast<unsigned long long>(available)));
  }
  // The check above keeps this from going below zero. Without tracks the product is 0, and
  // everything after the header counts as ignored.
  file.ignoredBytes = available - trackCount * frames * RawSampleBytes;
  for (uint32_t t = 0; t < trackCount; ++t) {
    if (!Keeps(keep, t)) continue;
    LoadedTrack track;
    track.index = t;
    track.samples.reserve(frames);
    file.tracks.push_back(std::move(track));
  }
  // With no track kept, the size check is enough and the samples are not read.
  if (file.tracks.empty()) return true;
  std::vector<RawSample> frameSamples;
  for (uint64_t f = 0; f < frames; ++f) {
    if (!DecodeVersion2Frame(decoder, static_cast<uint16_t>(trackCount), frameSamples)) {
      error = decoder.error;
      return false;
    }
    // frameSamples covers all tracks of the frame, so it is indexed by the track's file index and
    // not by its place in file.tracks.
    for (LoadedTrack& track : file.tracks) track.samples.push_back(frameSamples[track.index]);
  }
  return true;
}

// Decodes each track block, kept or not, because a block's start is known only once the one before
// it has been decoded, and because the summaries cover all tracks.
bool DecodeVersion3Body(Decoder& decoder, const KeepTracks& keep, DataFile& file, DecodeError& error) {
  if (!DecodeTranslationShift(decoder, file.layout)) {
    error = decoder.error;
    return false;
  }
  file.tolerance = ComputeTolerance(file.layout.shift);
  const uint32_t trackCount = static_cast<uint32_t>(file.header.tracks.size());
  file.trackSummaries.reserve(trackCount);
  DecodedTrack decoded;
  for (uint32_t t = 0; t < trackCount; ++t) {
    TrackSummary summary;
    // Taken before the block is decoded, so that it marks the block's first byte; LoadTrackRange
    // seeks to it.
    summary.offset = decoder.offset;
    if (!DecodeTrack(decoder, file.header.frameCount, decoded)) {
      error = decoder.error;
      return false;
    }
    summary.wordCount = decoded.wordCount;
    for (const DecodedChannel& channel : decoded.channels) {
      for (const DecodedInterval& interval : channel.intervals) {
        // Intervals and their frames are counted per kind over all channels: a compressed interval
        // of 12 frames adds 1 and 12 to the compressed slots.
        int kind = interval.compressed ? CompressedKind : DataKind;
        summary.intervals[kind] += 1;
        summary.frames[kind] += interval.frames;
      }
    }
    file.trackSummaries.push_back(summary);
    if (Keeps(keep, t)) {
      LoadedTrack track;
      track.index = t;
      // A copy, because decoded is used again for the next track.
      track.decoded = decoded;
      file.tracks.push_back(std::move(track));
    }
  }
  if (!DecodeEnd(decoder)) {
    error = decoder.error;
    return false;
  }
  return true;
}

}  // namespace

// Clears whatever file held before. After a failure it may be partly filled, so callers must go by
// the return value.
bool DecodeDataFile(InputStream& in, uint64_t size, const KeepTracks& keep, DataFile& file, DecodeError& error) {
  file = DataFile();
  file.size = size;
  Decoder decoder;
  decoder.in = &in;
  if (!DecodeFileHeader(decoder, file.header)) {
    error = decoder.error;
    return false;
  }
  // Has to be read between header and body: here the offset is where the body starts, which the
  // version 2 size arithmetic and LoadTrackRange build on.
  file.headerBytes = decoder.offset;
  if (file.header.version == Version2) return DecodeVersion2Body(decoder, size, keep, file, error);
  return DecodeVersion3Body(decoder, keep, file, error);
}

namespace {

// A read that failed is the system's fault, told with its reason; anything
// else is the file's, told with what is wrong at that byte.
std::string FaultMessage(const std::string& path, const DecodeError& error, bool readFailed, const std::string& why) {
  const unsigned long long offset = error.offset;
  if (readFailed) return FormatText("%s: cannot read at byte %llu: %s", path.c_str(), offset, why.c_str());
  return FormatText("%s: byte %llu: %s", path.c_str(), offset, error.message.c_str());
}

}  // namespace

// Call it directly after the failed open, with no other system call between that could replace the
// error.
std::string WhyNotOpened(const std::string& path) {
  // Saved first, since the file system queries below may overwrite the last error.
  const std::string system = LastErrorText();
  // The open turns away what is no regular file after it has opened it,
  // where the system gives no reason.
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (std::filesystem::is_directory(status)) return std::generic_category().message(EISDIR);
  if (!error && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
    return "not a regular file";
  return system;
}

// Once the file is open, each way out closes the handle, and message is set only on failure.
bool LoadDataFile(const std::string& path, const KeepTracks& keep, DataFile& file, std::string& message) {
  FILE* handle = OpenFile(path, "rb");
  if (!handle) {
    message = path + ": cannot open: " + WhyNotOpened(path);
    return false;
  }
  int64_t size = OpenFileSize(handle);
  if (size < 0) {
    message = path + ": cannot tell its size: " + LastErrorText();
    std::fclose(handle);
    return false;
  }
  InputStream in;
  AttachInput(in, handle);
  DecodeError error;
  bool ok = DecodeDataFile(in, static_cast<uint64_t>(size), keep, file, error);
  // Read at once, before the close can change it.
  const std::string why = ok || !in.failed ? std::string() : LastErrorText();
  std::fclose(handle);
  if (!ok) message = FaultMessage(path, error, in.failed, why);
  return ok;
}

float ChannelScale(const DataFile& file, int channel) { return file.layout.Scale(channel); }

// Gives one channel of one frame in either version. Rotation channels come first and translation
// follows, so with four rotation channels, channel 5 (t1) reads translation[1]. Nothing is
// range-checked: frame and channel must be valid and the track loaded from this file.
double ChannelValue(const DataFile& file, const LoadedTrack& track, uint64_t frame, int channel) {
  if (file.header.version == Version3)
    return DecodedValue(track.decoded.channels[channel].quantized[frame], ChannelScale(file, channel));
  const RawSample& sample = track.samples[frame];
  if (channel < RotationChannels) return RotationValue(sample.rotation[channel]);
  return sample.translation[channel - RotationChannels];
}

// Keeps a name on one line of plain ASCII inside quotes: a line feed becomes \x0A, and a quote or
// backslash gets a backslash before it. The loop variable is unsigned so that bytes from 0x80 up
// print as two hex digits and not as a sign-extended number.
std::string EscapeName(const std::string& bytes) {
  std::string text;
  for (unsigned char c : bytes) {
    if (c == '\\' || c == '"') {
      text += '\\';
      text += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      text += static_cast<char>(c);
    } else {
      text += FormatText("\\x%02X", c);
    }
  }
  return text;
}

const char* ChannelName(int channel) {
  static const char* const Names[ChannelsPerTrack] = {"r0", "r1", "r2", "r3", "t0", "t1", "t2"};
  return channel >= 0 && channel < ChannelsPerTrack ? Names[channel] : "?";
}

// Takes the exact name or the single digit of a channel, so "t1" and "5" both give 5. Anything
// else gives -1.
int ParseChannel(const std::string& text) {
  for (int c = 0; c < ChannelsPerTrack; ++c)
    if (text == ChannelName(c) || text == std::string(1, static_cast<char>('0' + c))) return c;
  return -1;
}

namespace {

// A dash stands for the average of no intervals, which avoids dividing by zero; 7 frames in 2
// intervals give 3.5.
std::string Average(uint64_t frames, uint64_t count) {
  return count == 0 ? std::string("-") : FormatText("%.1f", static_cast<double>(frames) / count);
}

std::string SizeLine(uint64_t size, uint64_t version2Size) {
  std::string line = FormatText("  size               %llu bytes; version-2 form %llu bytes",
                                static_cast<unsigned long long>(size), static_cast<unsigned long long>(version2Size));
  if (version2Size > 0) line += FormatText(" (%.1f%%)", 100.0 * static_cast<double>(size) / version2Size);
  return line + "\n";
}

}  // namespace

std::string SummaryText(const std::string& path, const DataFile& file) {
  const FileHeader& header = file.header;
  std::string text = path + "\n";
  text += FormatText("  version            %d\n", header.version);
  text += FormatText("  tracks             %zu\n", header.tracks.size());
  for (size_t t = 0; t < header.tracks.size(); ++t)
    text += FormatText("    %-4zu \"%s\"\n", t, EscapeName(header.tracks[t].name).c_str());
  text += FormatText("  frames             %d\n", header.frameCount);
  if (header.version == Version2) {
    text += FormatText("  size               %llu bytes (header %llu + %zu x %llu x 20)\n",
                       static_cast<unsigned long long>(file.size), static_cast<unsigned long long>(file.headerBytes),
                       header.tracks.size(), static_cast<unsigned long long>(file.Frames()));
    if (file.ignoredBytes > 0)
      text += FormatText("  ignored            %llu bytes after the last sample\n",
                         static_cast<unsigned long long>(file.ignoredBytes));
    // Version 2 ends here, since the shift, tolerance and interval figures are filled in only by
    // the version 3 body.
    return text;
  }
  text += FormatText("  translation shift  %u\n", file.layout.shift);
  text += FormatText("  translation scale  %.0f\n", static_cast<double>(file.layout.translationScale));
  text += FormatText("  tolerance          %.6g\n", static_cast<double>(file.tolerance));
  if (!file.trackSummaries.empty()) {
    text += "  track  words  compressed  average  data  average  name\n";
    uint64_t totalIntervals[2] = {0, 0};
    uint64_t totalFrames[2] = {0, 0};
    uint64_t totalWords = 0;
    // Summaries are stored for all tracks in file order, so t also finds the name in the header.
    for (size_t t = 0; t < file.trackSummaries.size(); ++t) {
      const TrackSummary& s = file.trackSummaries[t];
      text += FormatText("  %5zu  %5u  %10u  %7s  %4u  %7s  \"%s\"\n", t, s.wordCount, s.intervals[CompressedKind],
                         Average(s.frames[CompressedKind], s.intervals[CompressedKind]).c_str(), s.intervals[DataKind],
                         Average(s.frames[DataKind], s.intervals[DataKind]).c_str(),
                         EscapeName(header.tracks[t].name).c_str());
      totalWords += s.wordCount;
      for (int k = 0; k < 2; ++k) {
        totalIntervals[k] += s.intervals[k];
        totalFrames[k] += s.frames[k];
      }
    }
    // The averages in this row come from the summed frames and intervals, not from the rows'
    // averages: 10 frames in 1 interval and 2 frames in 3 give 12 / 4 = 3.0.
    text += FormatText("  %5s  %5llu  %10llu  %7s  %4llu  %7s\n", "all", static_cast<unsigned long long>(totalWords),
                       static_cast<unsigned long long>(totalIntervals[CompressedKind]),
                       Average(totalFrames[CompressedKind], totalIntervals[CompressedKind]).c_str(),
                       static_cast<unsigned long long>(totalIntervals[DataKind]),
                       Average(totalFrames[DataKind], totalIntervals[DataKind]).c_str());
  }
  text += SizeLine(file.size, Version2Size(header));
  return text;
}

std::string CsvText(const DataFile& file, const LoadedTrack& track) {
  return CsvText(file, track, FrameRange{0, file.Frames()});
}

// The range is half open and its end is cut to the frame count. If first is not below that end,
// only the heading row comes out.
std::string CsvText(const DataFile& file, const LoadedTrack& track, const FrameRange& range) {
  std::string text = "frame";
  for (int c = 0; c < ChannelsPerTrack; ++c) text += std::string(",") + ChannelName(c);
  text += "\n";
  const uint64_t end = std::min(range.end, file.Frames());
  for (uint64_t f = range.first; f < end; ++f) {
    text += FormatText("%llu", static_cast<unsigned long long>(f));
    // Nine significant digits are enough to tell any two single-precision values apart.
    for (int c = 0; c < ChannelsPerTrack; ++c) text += FormatText(",%.9g", ChannelValue(file, track, f, c));
    text += "\n";
  }
  return text;
}

// Replaces file.tracks with tracks first up to but not including end. The file must already have
// been decoded from this same path, since header, headerBytes and trackSummaries are taken from it
// as they are.
bool LoadTrackRange(const std::string& path, DataFile& file, uint32_t first, uint32_t end, std::string& message) {
  file.tracks.clear();
  const uint32_t trackCount = static_cast<uint32_t>(file.header.tracks.size());
  end = std::min(end, trackCount);
  // An empty range succeeds without opening the file and leaves no tracks loaded.
  if (first >= end) return true;
  FILE* handle = OpenFile(path, "rb");
  if (!handle) {
    message = path + ": cannot open: " + WhyNotOpened(path);
    return false;
  }
  bool ok = true;
  bool readFailed = false;
  std::string why;
  DecodeError error;
  if (file.header.version == Version2) {
    // Frame-major: the range's samples lie together in each frame, read with one call a frame.
    const uint64_t frames = file.Frames();
    const uint32_t count = end - first;
    for (uint32_t t = first; t < end; ++t) {
      LoadedTrack track;
      track.index = t;
      track.samples.reserve(frames);
      file.tracks.push_back(std::move(track));
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(count) * RawSampleBytes);
    for (uint64_t f = 0; f < frames && ok; ++f) {
      // Skips f whole frames and then the tracks before first. With a 100-byte header, 3 tracks,
      // first = 1, f = 2 and 20-byte samples, this is 100 + (2 x 3 + 1) x 20 = 240.
      const uint64_t at = file.headerBytes + (f * trackCount + first) * RawSampleBytes;
      const int64_t got = ReadFileAt(handle, at, bytes.data(), bytes.size());
      if (got != static_cast<int64_t>(bytes.size())) {
        // A negative count is a failed read with a system reason; a short one means that the file
        // ended early, which is told as a fault of the file.
        readFailed = got < 0;
        if (readFailed) why = LastErrorText();
        ok = Fault(error, at, "truncated sample");
        break;
      }
      // Position i holds track first + i, in the order the tracks were added above.
      for (uint32_t i = 0; i < count; ++i) file.tracks[i].samples.push_back(DecodeRawSample(bytes.data() + i * RawSampleBytes));
    }
  } else if (first >= file.trackSummaries.size() || !SeekFile(handle, file.trackSummaries[first].offset)) {
    ok = Fault(error, 0, "the track blocks were not found");
  } else {
    InputStream in;
    AttachInput(in, handle);
    Decoder decoder;
    decoder.in = &in;
    // Starts the count at the seek position, so that offsets in errors are counted from the start
    // of the file.
    decoder.offset = file.trackSummaries[first].offset;
    // The blocks follow one another, so a single seek serves the whole range.
    for (uint32_t t = first; t < end && ok; ++t) {
      LoadedTrack track;
      track.index = t;
      ok = DecodeTrack(decoder, file.header.frameCount, track.decoded);
      if (ok) file.tracks.push_back(std::move(track));
    }
    if (!ok) error = decoder.error;
    readFailed = !ok && in.failed;
    // Must be read before fclose, which can change the last error.
    if (readFailed) why = LastErrorText();
  }
  std::fclose(handle);
  if (!ok) {
    // Drops the tracks read so far, so a caller sees the whole range or nothing.
    file.tracks.clear();
    message = FaultMessage(path, error, readFailed, why);
  }
  return ok;
}
