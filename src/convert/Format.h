// The bytes of the data format, versions 2 and 3, and the little-endian
// streams they are read from and written to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

constexpr int32_t Version2 = 2;
constexpr int32_t Version3 = 3;
constexpr int ChannelsPerTrack = 7;
constexpr int RotationChannels = 4;
constexpr size_t RawSampleBytes = 20;
constexpr float RotationScale = 32767.0f;
// 1/32767 rounded to single precision; slightly below the true reciprocal.
constexpr float RotationStep = 1.0f / 32767.0f;
constexpr uint8_t CompressedFlag = 0x80;

struct TrackName {
  std::string name;  // raw bytes, no character set implied
};

struct FileHeader {
  int32_t version = 0;
  std::vector<TrackName> tracks;  // track count is tracks.size(), at most 65535
  int32_t frameCount = 0;
};

struct RawSample {
  int16_t rotation[4] = {0, 0, 0, 0};
  float translation[3] = {0.0f, 0.0f, 0.0f};
};

// The 16-bit word that opens every interval.
struct IntervalHeader {
  uint8_t frames = 0;  // bits 0..6
  bool compressed = false;
  uint8_t words = 0;  // header included
};

// Inline: every interval passes through them.
inline uint16_t PackIntervalHeader(const IntervalHeader& header) {
  uint8_t low = static_cast<uint8_t>((header.frames & 0x7F) | (header.compressed ? CompressedFlag : 0));
  return static_cast<uint16_t>(low | (header.words << 8));
}
inline IntervalHeader UnpackIntervalHeader(uint16_t word) {
  IntervalHeader header;
  header.frames = static_cast<uint8_t>(word & 0x7F);
  header.compressed = (word & CompressedFlag) != 0;
  header.words = static_cast<uint8_t>(word >> 8);
  return header;
}

// Single-precision value of a raw rotation component: the product of raw and
// the single-precision step, rounded once to single precision. Both factors
// have at most 16 and 24 significant bits, so the product is exact in double
// precision and the single-precision multiplication rounds it the same way.
inline float RotationValue(int16_t raw) { return static_cast<float>(raw) * RotationStep; }

inline float FloatFromBits(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}
inline uint32_t BitsFromFloat(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

inline uint16_t LoadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t LoadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline void StoreU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void StoreU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// 20 bytes; inline, since the converter decodes every sample of a file with it.
inline RawSample DecodeRawSample(const uint8_t* bytes) {
  RawSample sample;
  for (int c = 0; c < 4; ++c) sample.rotation[c] = static_cast<int16_t>(LoadU16(bytes + 2 * c));
  for (int c = 0; c < 3; ++c) sample.translation[c] = FloatFromBits(LoadU32(bytes + 8 + 4 * c));
  return sample;
}
void EncodeRawSample(const RawSample& sample, uint8_t* bytes);

// An output with a file writes its buffer out once it holds this much.
constexpr size_t OutputFlushSize = size_t{1} << 20;

// Buffered output. With no file it keeps everything in memory, which is what
// the tests use. Count words written earlier are patched in the buffer while
// they are still there, and in the file with one seek otherwise.
struct OutputStream {
  FILE* file = nullptr;
  std::vector<uint8_t> buffer;
  uint64_t flushedBytes = 0;
  bool failed = false;
};

// Appends to the buffer, and writes the buffer out once it is large enough.
void WriteBytesSlow(OutputStream& out, const void* data, size_t size);
// Inline where the buffer has room without growing, as it has nearly always.
inline void WriteBytes(OutputStream& out, const void* data, size_t size) {
  const size_t used = out.buffer.size();
  if (out.file && used + size < out.buffer.capacity() && used + size < OutputFlushSize) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    if (size <= 4) {
      // Headers and count words: byte by byte is cheaper than a block insert.
      for (size_t i = 0; i < size; ++i) out.buffer.push_back(bytes[i]);
    } else {
      out.buffer.insert(out.buffer.end(), bytes, bytes + size);
    }
    return;
  }
  WriteBytesSlow(out, data, size);
}
inline void WriteU8(OutputStream& out, uint8_t value) { WriteBytes(out, &value, 1); }
inline void WriteU16(OutputStream& out, uint16_t value) {
  uint8_t bytes[2];
  StoreU16(bytes, value);
  WriteBytes(out, bytes, 2);
}
inline void WriteU32(OutputStream& out, uint32_t value) {
  uint8_t bytes[4];
  StoreU32(bytes, value);
  WriteBytes(out, bytes, 4);
}
uint64_t OutputPosition(const OutputStream& out);
void PatchU16(OutputStream& out, uint64_t position, uint16_t value);
// Starts a new output into file (none: memory), keeping the buffer's storage.
// A file new to out must not have been read or written yet: from here on
// this buffer is its only one.
void StartOutput(OutputStream& out, FILE* file);
// Writes what is buffered through to the file, which stays open; false if
// any write failed. With keep, an output that never left the buffer before
// (the whole of it) moves there instead of being dropped, for reading back.
bool FlushOutput(OutputStream& out, std::vector<uint8_t>* keep = nullptr);
// Writes what is buffered and closes the file; false if any write or the close failed.
bool CloseOutput(OutputStream& out);

// Buffered input that reads the source in large blocks.
struct InputStream {
  FILE* file = nullptr;
  // Left uninitialised: it is only ever read where a read has filled it.
  std::unique_ptr<uint8_t[]> buffer;
  size_t capacity = 0;
  const uint8_t* data = nullptr;  // the buffer, or bytes that are read in place
  size_t position = 0;
  size_t end = 0;
  bool failed = false;  // a read error, as opposed to the end of the file
};

// Small enough for what the system copies into it to be still in the
// processor's cache when it is decoded: larger buffers were slower, in the
// kernel's copy and in the decoding both, and the calls saved are few.
constexpr size_t InputBufferSize = size_t{128} << 10;
// file must not have been read yet: from here on in's buffer is its only one.
void AttachInput(InputStream& in, FILE* file, size_t bufferSize = InputBufferSize);
// Reads from a copy of the given bytes instead of a file.
void AttachInputBytes(InputStream& in, const uint8_t* data, size_t size);
// Reads the given bytes where they are; they must outlive the reading.
void AttachInputView(InputStream& in, const uint8_t* data, size_t size);
// Reads exactly size bytes; false at the end of the file or on an error.
// One of DirectReadSize bytes or more leaves the buffer empty.
constexpr size_t DirectReadSize = size_t{64} << 10;
bool ReadBytesSlow(InputStream& in, void* data, size_t size);
// Inline where the buffer already holds them, as it does for most small reads.
inline bool ReadBytes(InputStream& in, void* data, size_t size) {
  if (in.end - in.position >= size) {
    std::memcpy(data, in.data + in.position, size);
    in.position += size;
    return true;
  }
  return ReadBytesSlow(in, data, size);
}
// The next size bytes: where they already lie in the buffer, or else read
// into scratch. Null at the end of the file or on an error.
inline const uint8_t* ReadSpan(InputStream& in, uint8_t* scratch, size_t size) {
  if (in.end - in.position >= size) {
    const uint8_t* span = in.data + in.position;
    in.position += size;
    return span;
  }
  return ReadBytesSlow(in, scratch, size) ? scratch : nullptr;
}
bool ReadU16(InputStream& in, uint16_t& value);
bool ReadU32(InputStream& in, uint32_t& value);
