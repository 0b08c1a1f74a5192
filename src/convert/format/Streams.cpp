#include "convert/format/Streams.h"

#include "platform/Platform.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace {

// The first failed write of a stream: its errno, before anything else can change it.
void WriteFailed(OutputStream& out) {
  if (!out.failed) NoteLibraryFault("cannot write", errno);
  out.failed = true;
}

// Once WriteOutStep more bytes are in the file, the system starts writing them to disk.
void StartWritingOutEachStep(OutputStream& out) {
  if (!out.file || out.failed || out.flushedBytes < out.writtenOutTo + WriteOutStep) return;
  StartWritingOut(out.file);
  out.writtenOutTo = out.flushedBytes;
}

// Writes the buffer to the file and empties it.
void FlushBuffer(OutputStream& out) {
  if ((!out.file && !out.dropWritten) || out.buffer.empty()) return;
  if (out.file && !out.failed && std::fwrite(out.buffer.data(), 1, out.buffer.size(), out.file) != out.buffer.size())
    WriteFailed(out);
  out.flushedBytes += out.buffer.size();
  out.buffer.clear();
  StartWritingOutEachStep(out);
}

}  // namespace

void WriteBytesSlow(OutputStream& out, const void* data, size_t size) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  out.buffer.insert(out.buffer.end(), bytes, bytes + size);
  if (out.file && out.buffer.size() >= OutputFlushSize) FlushBuffer(out);
}

void WriteFinishedBytes(OutputStream& out, const void* data, size_t size) {
  if (!out.file || size < DirectWriteSize) {
    WriteBytes(out, data, size);
    return;
  }
  FlushBuffer(out);
  if (!out.failed && std::fwrite(data, 1, size, out.file) != size) WriteFailed(out);
  out.flushedBytes += size;
  StartWritingOutEachStep(out);
}

uint64_t OutputPosition(const OutputStream& out) { return out.flushedBytes + out.buffer.size(); }

void PatchU16(OutputStream& out, uint64_t position, uint16_t value) {
  uint8_t bytes[2];
  StoreU16(bytes, value);
  for (int i = 0; i < 2; ++i) {
    uint64_t at = position + i;
    if (at >= out.flushedBytes) {
      out.buffer[static_cast<size_t>(at - out.flushedBytes)] = bytes[i];
      continue;
    }
    // Already in the file: write it there, then return to the end.
    if (out.failed) continue;
    if (!SeekFile(out.file, at) || std::fputc(bytes[i], out.file) == EOF || !SeekFileEnd(out.file))
      WriteFailed(out);
  }
}

void StartOutput(OutputStream& out, FILE* file) {
  // The stream's own buffer would only copy what this one gathers.
  if (file && file != out.file) std::setvbuf(file, nullptr, _IONBF, 0);
  out.file = file;
  out.buffer.clear();
  // Room up front saves growing it; without the memory for it, the writes
  // grow it as they go, and a conversion that can't is out of memory there.
  try {
    if (file) out.buffer.reserve(OutputFlushSize + 2 * 256);
  } catch (const std::bad_alloc&) {
  }
  out.flushedBytes = 0;
  out.writtenOutTo = 0;
  out.failed = false;
}

bool FlushOutput(OutputStream& out) {
  FlushBuffer(out);
  if (out.file && std::fflush(out.file) != 0) WriteFailed(out);
  return !out.failed;
}

bool CloseOutput(OutputStream& out) {
  FlushBuffer(out);
  if (out.file) {
    if (std::fflush(out.file) != 0) WriteFailed(out);
    if (std::fclose(out.file) != 0) WriteFailed(out);
    out.file = nullptr;
  }
  return !out.failed;
}

void AttachInput(InputStream& in, FILE* file, size_t bufferSize) {
  std::setvbuf(file, nullptr, _IONBF, 0);
  in.file = file;
  if (in.capacity != bufferSize) {
    // Without the memory for a buffer every read goes straight to the file
    // (ReadBytesSlow), with the same bytes.
    in.buffer.reset(new (std::nothrow) uint8_t[bufferSize]);
    in.capacity = in.buffer ? bufferSize : 0;
  }
  in.data = in.buffer.get();
  in.position = 0;
  in.end = 0;
  in.failed = false;
}

void AttachInputBytes(InputStream& in, const uint8_t* data, size_t size) {
  in.file = nullptr;
  in.buffer.reset(new uint8_t[size > 0 ? size : 1]);
  in.capacity = size;
  if (size > 0) std::memcpy(in.buffer.get(), data, size);
  in.data = in.buffer.get();
  in.position = 0;
  in.end = size;
  in.failed = false;
}

void AttachInputView(InputStream& in, const uint8_t* data, size_t size) {
  in.file = nullptr;
  in.data = data;
  in.position = 0;
  in.end = size;
  in.failed = false;
}

bool ReadBytesSlow(InputStream& in, void* data, size_t size) {
  uint8_t* dest = static_cast<uint8_t*>(data);
  // A large read takes what the buffer holds and the rest straight from the
  // file, so that its bytes are copied once.
  const bool direct = size >= DirectReadSize;
  while (size > 0) {
    if (in.position == in.end) {
      if (!in.file || in.failed) return false;
      if (direct || size >= in.capacity) {
        size_t got = std::fread(dest, 1, size, in.file);
        if (got != size && std::ferror(in.file)) {
          NoteLibraryFault("cannot read it", errno);
          in.failed = true;
        }
        return got == size;
      }
      // What one read gives: a small file is then read whole without a
      // second read to find its end.
      in.data = in.buffer.get();
      const int64_t got = ReadFileSome(in.file, in.buffer.get(), in.capacity);
      in.end = got > 0 ? static_cast<size_t>(got) : 0;
      in.position = 0;
      if (in.end == 0) {
        if (got < 0) in.failed = true;
        return false;
      }
    }
    size_t take = std::min(size, in.end - in.position);
    std::memcpy(dest, in.data + in.position, take);
    in.position += take;
    dest += take;
    size -= take;
  }
  return true;
}

bool ReadU16(InputStream& in, uint16_t& value) {
  uint8_t bytes[2];
  if (!ReadBytes(in, bytes, 2)) return false;
  value = LoadU16(bytes);
  return true;
}

bool ReadU32(InputStream& in, uint32_t& value) {
  uint8_t bytes[4];
  if (!ReadBytes(in, bytes, 4)) return false;
  value = LoadU32(bytes);
  return true;
}
