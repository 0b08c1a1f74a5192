#include "convert/FileConverter.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

#include "convert/Decoder.h"
#include "convert/Emission.h"
#include "convert/Format.h"
#include "convert/RunStatistics.h"
#include "convert/Segmentation.h"
#include "convert/Sse2.h"
#include "platform/Platform.h"

TranslationShift ComputeTranslationShift(float largestMagnitude) {
  TranslationShift result;
  int32_t n = static_cast<int32_t>(largestMagnitude) + 1;
  int i = 0;
  if (n > 1) {
    while (i < 16) {
      ++i;
      if ((int64_t{1} << i) >= n) break;
    }
  }
  result.bitCount = i;
  result.shift = static_cast<uint8_t>(15 - i);
  result.scale = static_cast<float>(32768 / (1 << i) - 1);
  return result;
}

float ComputeTolerance(uint8_t shift) {
  int32_t h = (1 << shift) - 1;
  double p = (1.0 / h) * static_cast<double>(0.001f);
  if (p < static_cast<double>(MinTolerance)) return MinTolerance;
  return static_cast<float>(p);
}

bool RotationFails(float q0, float q1, float q2, float q3) {
  if (std::fabs(q0) > 1.0f || std::fabs(q1) > 1.0f || std::fabs(q3) > 1.0f) return true;
  // Tested first: it rules out nearly every sample without the root.
  if (!(std::fabs(static_cast<double>(q3)) <= 1.0 / 32767.0)) return false;
  double d0 = q0, d1 = q1, d2 = q2;
  double length = std::sqrt(d0 * d0 + d1 * d1 + d2 * d2);
  return length <= static_cast<double>(RotationStep) && std::fabs(static_cast<double>(q3)) <= 1.0 / 32767.0;
}

void FailConversion(const char* reason) {
  if (reason) std::printf("%s\n", reason);
  std::fputs("convert error\n", stdout);
  std::fflush(stdout);
  std::exit(1);
}

namespace {

// Storage kept from file to file, so that a tree of many files neither
// allocates nor faults in fresh memory for each one.
struct ConversionBuffers {
  InputStream source;
  InputStream check;
  OutputStream output;
  OutputStream temp;
  SampleTable table;
  std::vector<uint8_t> written;  // a whole result that never left the output's buffer
};

ConversionBuffers& Buffers() {
  static ConversionBuffers buffers;
  return buffers;
}

// Everything one conversion holds open; closed on every way out of ConvertFile.
struct OpenFiles {
  FILE* source = nullptr;
  OutputStream* temp = nullptr;
  OutputStream* output = nullptr;
  Replacement* replacement = nullptr;
  ~OpenFiles() {
    if (source) std::fclose(source);
    if (output && output->file) {
      std::fclose(output->file);
      output->file = nullptr;
      if (replacement) DiscardReplacement(*replacement);
    }
    if (temp && temp->file) CloseOutput(*temp);
  }
};


bool CopyBytes(InputStream& in, OutputStream& out, size_t size) {
  uint8_t chunk[4096];
  while (size > 0) {
    size_t take = size < sizeof chunk ? size : sizeof chunk;
    if (!ReadBytes(in, chunk, take)) return false;
    WriteBytes(out, chunk, take);
    size -= take;
  }
  return true;
}

[[noreturn]] void FailCopy() {
  std::fputs("copy fails", stdout);
  FailConversion();
}

// Decodes the result and checks it against the samples: read back from the
// file, or where the output's buffer held all of it, from the very bytes
// that were written.
bool VerifyResult(const std::string& path, const SampleTable& table) {
  ConversionBuffers& buffers = Buffers();
  InputStream& in = buffers.check;
  FILE* file = nullptr;
  if (!buffers.written.empty()) {
    AttachInputView(in, buffers.written.data(), buffers.written.size());
  } else {
    file = OpenFile(path, "rb");
    if (!file) return false;
    AttachInput(in, file);
  }
  DecodeError error;
  bool ok = VerifyConversion(in, table, error);
  if (file) std::fclose(file);
  // The checked bytes' storage goes back to the output, so that the next
  // result is written into memory already in use rather than into fresh pages.
  if (!buffers.written.empty()) {
    buffers.output.buffer.swap(buffers.written);
    buffers.written.clear();
  }
  return ok;
}

// This program only ever leaves "temp.zor" empty or with version-3 output; one
// that holds version-2 data is the user's, and is never emptied.
bool HoldsVersion2(const char* path) {
  FILE* file = OpenFile(path, "rb");
  if (!file) return false;
  uint8_t bytes[4];
  bool found = std::fread(bytes, 1, sizeof bytes, file) == sizeof bytes &&
               static_cast<int32_t>(LoadU32(bytes)) == Version2;
  std::fclose(file);
  return found;
}

ConversionResult Fail(const char* reason) { return {ConversionStatus::Failed, reason}; }
ConversionResult FailRead(const InputStream& in) { return Fail(in.failed ? "read fails" : "truncated file"); }

}  // namespace

namespace {

// Room for count elements in storage, its contents not kept, grown in place
// where the system can. False when the memory is not there; the old block
// then stays.
template <typename T>
bool Reserve(std::unique_ptr<T[], FreeMemory>& storage, uint64_t& capacity, uint64_t count) {
  if (capacity >= count && storage) return true;
  if (count > std::numeric_limits<size_t>::max() / sizeof(T)) return false;
  void* grown = std::realloc(storage.get(), static_cast<size_t>(count > 0 ? count : 1) * sizeof(T));
  if (!grown) return false;
  storage.release();
  storage.reset(static_cast<T*>(grown));
  capacity = count;
  return true;
}

}  // namespace

#if ZOR_SSE2
namespace {

// The four 16-bit words in the low or the high half, as 32-bit integers.
inline __m128i WidenLow(__m128i words) { return _mm_srai_epi32(_mm_unpacklo_epi16(words, words), 16); }
inline __m128i WidenHigh(__m128i words) { return _mm_srai_epi32(_mm_unpackhi_epi16(words, words), 16); }

// The four raw rotation components of a sample, as 32-bit integers.
inline __m128i RawRotationLanes(const uint8_t* raw) {
  return WidenLow(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(raw)));
}

// Their values: the same single-precision products as RotationValue, as a
// 16-bit integer converts exactly.
inline __m128 RotationLanes(__m128i raw) { return _mm_mul_ps(_mm_cvtepi32_ps(raw), _mm_set1_ps(RotationStep)); }

// The rotation words of four samples as rows: components 0 and 1 of all
// four in rows01 (four of each), 2 and 3 in rows23.
struct RotationRows {
  __m128i rows01, rows23;
};

inline RotationRows LoadRotationRows(const uint8_t* s0, const uint8_t* s1, const uint8_t* s2, const uint8_t* s3) {
  auto load = [](const uint8_t* raw) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(raw)); };
  const __m128i low = _mm_unpacklo_epi16(load(s0), load(s1));   // components of samples 0 and 1, paired
  const __m128i high = _mm_unpacklo_epi16(load(s2), load(s3));  // and of samples 2 and 3
  return {_mm_unpacklo_epi32(low, high), _mm_unpackhi_epi32(low, high)};
}

// True where RawRotationFails may hold for one of the four samples:
// -32768 in component 0, 1 or 3, or component 3 within 1 of 0. Nearly every
// sample has neither.
inline bool MayFail(const RotationRows& rows) {
  const __m128i lowest = _mm_set1_epi16(-32768);
  const __m128i shifted = _mm_add_epi16(rows.rows23, _mm_set1_epi16(1));  // within 1 of 0: 0 to 2
  const __m128i nearZero =
      _mm_andnot_si128(_mm_cmpgt_epi16(shifted, _mm_set1_epi16(2)), _mm_cmpgt_epi16(shifted, _mm_set1_epi16(-1)));
  const __m128i third = _mm_or_si128(_mm_cmpeq_epi16(rows.rows23, lowest), nearZero);
  const __m128i componentThree = _mm_set_epi32(-1, -1, 0, 0);
  return _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi16(rows.rows01, lowest), _mm_and_si128(third, componentThree))) !=
         0;
}

// Bytes 4 to 19 of a raw sample: the last two rotation words, then the translation.
inline __m128 TailLanes(const uint8_t* raw) { return _mm_loadu_ps(reinterpret_cast<const float*>(raw + 4)); }

}  // namespace
#endif

bool DecodeSampleFrames(const uint8_t* raw, uint64_t first, uint64_t count, uint32_t trackCount, uint64_t frames,
                        float* values, float& largest) {
#if ZOR_SSE2
  // The largest magnitude so far, held in a register: one maximum for four
  // values, where one float at a time makes a chain of three dependent
  // comparisons per sample. maxps gives its second operand when the first
  // is NaN, as the scalar test keeps largest.
  __m128 most = _mm_set1_ps(largest);
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
  // Four frames of a track at a time, turned into four values of each
  // channel: one store of four floats in place of four single ones.
  const size_t frameBytes = size_t{trackCount} * RawSampleBytes;
  uint64_t done = 0;
  for (; done + 4 <= count; done += 4) {
    const uint8_t* at = raw + done * frameBytes;
    float* slot = values + first + done;  // channel c of track t at slot[c * frames]
    for (uint32_t t = 0; t < trackCount; ++t, at += RawSampleBytes, slot += frames * ChannelsPerTrack) {
      const RotationRows rows = LoadRotationRows(at, at + frameBytes, at + 2 * frameBytes, at + 3 * frameBytes);
      if (MayFail(rows)) {
        for (int k = 0; k < 4; ++k)
          if (RawRotationFails(DecodeRawSample(at + k * frameBytes).rotation)) return false;
      }
      _mm_storeu_ps(slot, RotationLanes(WidenLow(rows.rows01)));
      _mm_storeu_ps(slot + frames, RotationLanes(WidenHigh(rows.rows01)));
      _mm_storeu_ps(slot + 2 * frames, RotationLanes(WidenLow(rows.rows23)));
      _mm_storeu_ps(slot + 3 * frames, RotationLanes(WidenHigh(rows.rows23)));
      __m128 tail[4];
      for (int k = 0; k < 4; ++k) tail[k] = TailLanes(at + k * frameBytes);
      _MM_TRANSPOSE4_PS(tail[0], tail[1], tail[2], tail[3]);
      for (int c = 0; c < 3; ++c) {
        _mm_storeu_ps(slot + (4 + c) * frames, tail[1 + c]);
        most = _mm_max_ps(_mm_and_ps(tail[1 + c], magnitude), most);
      }
    }
  }
  // The last frames one at a time; lane 0 of a tail is rotation bytes.
  const __m128 translationMagnitude = _mm_castsi128_ps(_mm_set_epi32(0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0));
  raw += done * frameBytes;
  first += done;
  count -= done;
#endif
  for (uint64_t f = first; f < first + count; ++f) {
    float* slot = values + f;
    for (uint32_t t = 0; t < trackCount; ++t, raw += RawSampleBytes, slot += frames * ChannelsPerTrack) {
      const RawSample sample = DecodeRawSample(raw);
      if (RawRotationFails(sample.rotation)) return false;
      float q[4];
#if ZOR_SSE2
      _mm_storeu_ps(q, RotationLanes(RawRotationLanes(raw)));
      most = _mm_max_ps(_mm_and_ps(TailLanes(raw), translationMagnitude), most);
#else
      for (int c = 0; c < 4; ++c) q[c] = RotationValue(sample.rotation[c]);
      for (int c = 0; c < 3; ++c) {
        float magnitude = std::fabs(sample.translation[c]);
        if (largest < magnitude) largest = magnitude;  // a NaN never replaces it
      }
#endif
      for (int c = 0; c < 4; ++c) slot[c * frames] = q[c];
      for (int c = 0; c < 3; ++c) slot[(4 + c) * frames] = sample.translation[c];
    }
  }
#if ZOR_SSE2
  float lanes[4];
  _mm_storeu_ps(lanes, most);
  for (float lane : lanes)
    if (largest < lane) largest = lane;
#endif
  return true;
}

bool ReserveSamples(SampleTable& table, uint64_t count) { return Reserve(table.values, table.capacity, count); }

ConversionResult ConvertStream(InputStream& in, int64_t sourceSize, OutputStream& out, SampleTable& table) {
  uint32_t version;
  if (!ReadU32(in, version) || static_cast<int32_t>(version) != Version2)
    return {ConversionStatus::NotVersion2, nullptr};
  return ConvertVersion2(in, sourceSize, out, table);
}

ConversionResult ConvertVersion2(InputStream& in, int64_t sourceSize, OutputStream& out, SampleTable& table) {
  WriteU32(out, static_cast<uint32_t>(Version3));

  uint16_t trackCount;
  if (!ReadU16(in, trackCount)) return FailRead(in);
  WriteU16(out, trackCount);
  uint64_t headerBytes = 4 + 2 + 4;
  for (uint32_t t = 0; t < trackCount; ++t) {
    uint16_t length;
    if (!ReadU16(in, length)) return FailRead(in);
    WriteU16(out, length);
    if (!CopyBytes(in, out, length)) return FailRead(in);
    headerBytes += 2 + uint64_t{length};
  }
  uint32_t frameWord;
  if (!ReadU32(in, frameWord)) return FailRead(in);
  WriteU32(out, frameWord);
  table.trackCount = trackCount;
  table.frameCount = static_cast<int32_t>(frameWord);
  const uint64_t frames = table.Frames();

  // The claimed samples are checked against the file before anything is allocated for them.
  uint64_t sampleCount = uint64_t{trackCount} * frames;
  if (sourceSize >= 0 && (static_cast<uint64_t>(sourceSize) < headerBytes ||
                          static_cast<uint64_t>(sourceSize) - headerBytes < sampleCount * RawSampleBytes))
    return Fail("truncated file");

  if (!ReserveSamples(table, sampleCount * ChannelsPerTrack)) return Fail("out of memory");
  float largest = 0.0f;
  // Whole frames at a time: those that the stream's buffer holds already (all
  // of a small file) are decoded where they lie, the rest in blocks read
  // straight from the file.
  const size_t frameBytes = size_t{trackCount} * RawSampleBytes;
  const uint64_t blockFrames = frameBytes > 0 ? InputBufferSize / frameBytes + 1 : 1;
  const size_t blockBytes = frames > 0 ? static_cast<size_t>(std::min(blockFrames, frames)) * frameBytes : 0;
  if (!Reserve(table.readBlock, table.readBlockCapacity, blockBytes)) return Fail("out of memory");
  uint8_t* const block = table.readBlock.get();
  // Without tracks there is nothing to read, however many frames are claimed.
  for (uint64_t first = 0, count = 0; first < frames && frameBytes > 0; first += count) {
    const size_t buffered = in.end - in.position;
    count = std::min<uint64_t>(buffered >= frameBytes ? buffered / frameBytes : blockFrames, frames - first);
    const uint8_t* raw = ReadSpan(in, block, static_cast<size_t>(count) * frameBytes);
    if (!raw) return FailRead(in);
    if (!DecodeSampleFrames(raw, first, count, trackCount, frames, table.values.get(), largest)) return Fail(nullptr);
  }

  if (!(largest < TranslationLimit)) return Fail("translation out of range");
  table.shift = ComputeTranslationShift(largest);
  table.tolerance = ComputeTolerance(table.shift.shift);
  WriteU8(out, table.shift.shift);

  for (uint32_t t = 0; t < trackCount; ++t) {
    uint64_t trackPosition = OutputPosition(out);
    WriteU16(out, 0);
    uint32_t trackWordCount = 0;
    const float* track = table.values.get() + t * frames * ChannelsPerTrack;
    for (int c = 0; c < ChannelsPerTrack; ++c) {
      float scale = c < RotationChannels ? RotationScale : table.shift.scale;
      uint64_t channelPosition = OutputPosition(out);
      ChannelWordCount channelWordCount = 0;
      WriteU16(out, 0);
      EncodeChannel(out, track + c * frames, table.frameCount, channelWordCount, scale, table.tolerance);
      FlushPendingInterval(out);
      trackWordCount += channelWordCount;
      if (channelWordCount > 0xFFFF || trackWordCount > 0xFFFF) return Fail("track too long");
      PatchU16(out, channelPosition, static_cast<uint16_t>(channelWordCount));
    }
    PatchU16(out, trackPosition, static_cast<uint16_t>(trackWordCount));
    if (out.failed) return Fail("write fails");
  }
  return {ConversionStatus::Converted, nullptr};
}

namespace {

// Ends the run at path as it would have ended there had every earlier file
// been committed at once: those files are put in place first. Then path is
// converted again, this time into "temp.zor", so that it holds what the
// conversion writes there: the whole version-3 form, or what was written
// before a failure. The run ends with that conversion's own failure if it
// meets one, otherwise with the failure that came after it.
[[noreturn]] void FailThroughTempFile(const std::string& path, OutputStream& temp, bool copyFails,
                                      const char* reason) {
  CommitHeldConversions();
  ConversionResult result{ConversionStatus::Converted, nullptr};
  FILE* source = temp.file ? OpenFile(path, "rb") : nullptr;
  if (source) {
    InputStream& in = Buffers().source;
    AttachInput(in, source);
    result = ConvertStream(in, OpenFileSize(source), temp, Buffers().table);
    std::fclose(source);
    if (result.status == ConversionStatus::Converted && temp.failed) result = Fail("write fails");
  }
  if (!CloseOutput(temp) && result.status == ConversionStatus::Converted) result = Fail("write fails");
  if (result.status == ConversionStatus::Failed) FailConversion(result.reason);
  if (copyFails) FailCopy();
  FailConversion(reason);
}

// Converted files whose new contents wait beside them for their commits.
// They are committed together, so that their disk writes are waited for at
// once rather than file by file, in the order they were converted.
struct HeldReplacement {
  Replacement replacement;
  std::string sourcePath;
  FileIdentity source;
  size_t outputEnd = 0;  // where its progress line ends in HeldOutput
};

std::vector<HeldReplacement> Held;
// "temp.zor" goes after every converted file. Kept open and empty in
// between, it is used again as long as the name still holds it, and removed
// once the difference could show: before the current directory is searched
// for data files, and at the end.
bool TempFileKept = false;
FileIdentity KeptTempFile;  // what "temp.zor" was when it was kept, open
// Progress lines that come after a held replacement's. They are printed
// once the replacements before them are in place: a failed commit ends the
// run, and what was printed must then end with that file.
std::string HeldOutput;
uint64_t HeldBytes = 0;
constexpr uint64_t MaxHeldBytes = uint64_t{64} << 20;

void PrintProgress(const std::string& path) {
  std::string line = "Compressing " + path + "\n";
  if (!Held.empty()) {
    HeldOutput += line;
    return;
  }
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

void ReleaseOutput(size_t end) {
  std::fwrite(HeldOutput.data(), 1, end, stdout);
  std::fflush(stdout);
  HeldOutput.erase(0, end);
}

bool IsHeld(const FileIdentity& source) {
  for (const HeldReplacement& held : Held)
    if (held.source == source) return true;
  return false;
}

}  // namespace

void CommitHeldConversions() {
  if (Held.empty()) return;
  // Every new file on disk first, then the renames, then the directories.
  std::vector<Replacement*> replacements;
  for (HeldReplacement& held : Held) replacements.push_back(&held.replacement);
  size_t failed = SyncReplacements(replacements.data(), replacements.size());
  size_t committed = 0;
  for (; committed < failed; ++committed) {
    if (!CommitReplacement(Held[committed].replacement, false)) {
      failed = committed;
      break;
    }
  }
  SyncTargetDirectories(replacements.data(), committed);
  if (failed == Held.size()) {
    Held.clear();
    HeldBytes = 0;
    ReleaseOutput(HeldOutput.size());
    return;
  }
  // As if the run had stopped at that file: the files after it are left as
  // they were, and nothing is printed past its progress line.
  for (size_t i = failed + 1; i < Held.size(); ++i) DiscardReplacement(Held[i].replacement);
  const std::string sourcePath = Held[failed].sourcePath;
  ReleaseOutput(Held[failed].outputEnd);
  Held.clear();
  HeldOutput.clear();
  OutputStream& temp = Buffers().temp;
  if (temp.file) CloseOutput(temp);
  StartOutput(temp, OpenFile(TempFileName, "wb"));
  FailThroughTempFile(sourcePath, temp, true, nullptr);
}

namespace {

// One attempt at converting path. With mayRetry, a new file that can't be
// made or written beside the source ends the attempt (false) instead of the
// run: files waiting beside their sources may be what fills the disk.
bool ConvertOnce(const std::string& path, bool mayRetry) {
  ConversionBuffers& buffers = Buffers();
  OpenFiles files;
  files.source = OpenFile(path, "rb");
  if (!files.source) return true;

  FileIdentity sourceId, tempId;
  const bool identified = GetOpenFileIdentity(files.source, sourceId);
  // A source that is the temporary file itself would be emptied before it is read.
  if (identified && GetFileIdentity(TempFileName, tempId) && sourceId == tempId) return true;
  if (identified && IsHeld(sourceId)) {
    // Another name of a file converted a moment ago: it is read once its new contents are in place.
    std::fclose(files.source);
    files.source = nullptr;
    CommitHeldConversions();
    files.source = OpenFile(path, "rb");
    if (!files.source) return true;
  }

  OutputStream& temp = buffers.temp;
  bool reused = false;
  if (!TempFileKept || !IsEmptyFileOfOneName(TempFileName, KeptTempFile)) {
    // No longer the file that was kept: it is treated as it is found.
    if (TempFileKept) CloseOutput(temp);
    // Where "temp.zor" can't be this program's own file, the file is skipped as
    // when "temp.zor" can't be opened.
    if (HoldsVersion2(TempFileName)) return true;
    StartOutput(temp, OpenFile(TempFileName, "wb"));
  } else {
    // Still the empty file that the last conversion left open: as good as opened "wb" again.
    StartOutput(temp, temp.file);
    reused = true;
  }
  TempFileKept = false;
  if (!temp.file) return true;
  files.temp = &temp;

  InputStream& in = buffers.source;
  AttachInput(in, files.source);
  uint32_t version;
  if (!ReadU32(in, version) || static_cast<int32_t>(version) != Version2) return true;

  // The version-3 form goes straight into the new file beside the source that
  // replaces it; "temp.zor" is only written when the conversion fails.
  Replacement replacement;
  OutputStream& out = buffers.output;
  StartOutput(out, BeginReplacement(path, replacement));
  if (!out.file && mayRetry) return false;
  if (!out.file) {
    std::fclose(files.source);
    files.source = nullptr;
    FailThroughTempFile(path, temp, true, nullptr);
  }
  files.output = &out;
  files.replacement = &replacement;

  SampleTable& table = buffers.table;
  ConversionResult result = ConvertVersion2(in, OpenFileSize(files.source), out, table);
  std::fclose(files.source);
  files.source = nullptr;
  if (result.status == ConversionStatus::Converted && !FlushOutput(out, &buffers.written)) result = Fail("write fails");
  const uint64_t resultBytes = OutputPosition(out);
  if (result.status != ConversionStatus::Converted) {
    std::fclose(out.file);
    out.file = nullptr;
    DiscardReplacement(replacement);
    // A write that fails beside the source is a failed copy, unless "temp.zor" can't be written either.
    bool writeFailed = result.reason && std::strcmp(result.reason, "write fails") == 0;
    if (writeFailed && mayRetry) return false;
    FailThroughTempFile(path, temp, writeFailed, result.reason);
  }
  FILE* file = out.file;
  out.file = nullptr;
  if (!FinishReplacement(replacement, file)) {
    if (mayRetry) return false;
    FailThroughTempFile(path, temp, true, nullptr);
  }
  if (!VerifyResult(replacement.newPath, table)) {
    DiscardReplacement(replacement);
    FailThroughTempFile(path, temp, false, "verify fails");
  }
  if (replacement.overwriteInPlace || MaxHeldReplacements <= 1) {
    CommitHeldConversions();
    if (!CommitReplacement(replacement)) FailThroughTempFile(path, temp, true, nullptr);
  } else {
    // A source of unknown identity gets one that no file has.
    const FileIdentity held = identified ? sourceId : FileIdentity{~uint64_t{0}, ~uint64_t{0}};
    Held.push_back({replacement, path, held, HeldOutput.size()});
    HeldBytes += resultBytes;
    if (Held.size() >= static_cast<size_t>(MaxHeldReplacements) || HeldBytes >= MaxHeldBytes) CommitHeldConversions();
  }
  // Left open, and empty, for the next conversion.
  TempFileKept = reused || GetOpenFileIdentity(temp.file, KeptTempFile);
  if (TempFileKept) files.temp = nullptr;
  return true;
}

}  // namespace

bool TemporaryFileKept() { return TempFileKept; }

void SettleTemporaryFile() {
  if (!TempFileKept) return;
  CloseOutput(Buffers().temp);
  RemoveFile(TempFileName);
  TempFileKept = false;
}

void ConvertFile(const std::string& path) {
  PrintProgress(path);
  // What the attempt counts is taken back if it has to be made again.
  const RunStatistics before = Statistics;
  if (ConvertOnce(path, !Held.empty())) return;
  // The waiting files go in place first, which frees their old contents.
  Statistics = before;
  CommitHeldConversions();
  ConvertOnce(path, false);
}
