// The buffered little-endian streams that data files are read from and
// written to, in files or in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "convert/format/Format.h"

// An output with a file writes its buffer out once it holds this much.
constexpr size_t OutputFlushSize = size_t{1} << 20;
// An output with a file has the system start writing what it has written to
// disk each time this much more is written: a large result's bytes then go
// to the disk while the rest of it is made, and the flush at its commit
// finds little left to wait for.
constexpr uint64_t WriteOutStep = uint64_t{8} << 20;

// Buffered output. With no file it keeps everything in memory, which is what
// the tests use. Count words written earlier are patched in the buffer while
// they are still there, and in the file with one seek otherwise.
struct OutputStream {
  FILE* file = nullptr;
  std::vector<uint8_t> buffer;
  uint64_t flushedBytes = 0;
  uint64_t writtenOutTo = 0;  // where the system last began writing the file to disk
  bool failed = false;
  // With no file: what FlushOutput would write out is dropped and only
  // counted, as a dry run checks a large result a group of tracks at a time.
  bool dropWritten = false;
};

// Appends to the buffer, and writes the buffer out once it is large enough.
void WriteBytesSlow(OutputStream& out, const void* data, size_t size);
// Inline where the buffer has room without growing, as it has nearly always
// (an output in memory given room up front, such as a piece of a file's
// tracks, too), and a file's buffer is not yet due to be written out.
inline void WriteBytes(OutputStream& out, const void* data, size_t size) {
  const size_t used = out.buffer.size();
  if (used + size < out.buffer.capacity() && (!out.file || used + size < OutputFlushSize)) {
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
// Appends bytes that no later patch reaches (whole track blocks): a large
// run of them goes from where it lies to the file, after what is buffered,
// instead of through the buffer.
constexpr size_t DirectWriteSize = size_t{64} << 10;
void WriteFinishedBytes(OutputStream& out, const void* data, size_t size);
uint64_t OutputPosition(const OutputStream& out);
void PatchU16(OutputStream& out, uint64_t position, uint16_t value);
// Starts a new output into file (none: memory), keeping the buffer's storage.
// A file new to out must not have been read or written yet: from here on
// this buffer is its only one.
void StartOutput(OutputStream& out, FILE* file);
// Writes what is buffered through to the file, which stays open; false if
// any write failed.
bool FlushOutput(OutputStream& out);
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
