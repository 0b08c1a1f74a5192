/*
 * Writes and checks the trailer that makes a copy of old contents self-describing. The writer
 * appends name and tail in one write and carries on the checksum the caller began over the
 * contents. The reader works backwards: it finds the tail from the file's length, checks that the
 * sizes add up, then reads contents and name again to recompute the checksum. Both sides must feed
 * the same bytes in the same order, contents, name, then tail fields, since each step of the hash
 * depends on the one before.
 */
#include "platform/CopyRecord.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

void StoreU64(uint8_t* at, uint64_t value) {
  // Low byte first whatever the processor's own order: 0x0102 is stored as 02 01 followed by six
  // zeros.
  for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t LoadU64(const uint8_t* at) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

void StoreU32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t LoadU32(const uint8_t* at) {
  // Each byte is widened to unsigned before its shift; as a promoted int, a top byte of 0x80 or
  // more would be shifted into the sign bit.
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

// The tail without its checksum: marker, identity, size, times, name length.
constexpr size_t TailFieldsBytes = CopyTailBytes - 8;

void StoreTailFields(uint8_t* tail, const FileState& target, uint32_t nameLength) {
  std::memcpy(tail, CopyMarker, sizeof CopyMarker);
  StoreU64(tail + 16, target.identity.device);
  StoreU64(tail + 24, target.identity.index);
  StoreU64(tail + 32, target.size);
  StoreU64(tail + 40, static_cast<uint64_t>(target.modified));
  StoreU64(tail + 48, static_cast<uint64_t>(target.changed));
  StoreU32(tail + 56, nameLength);
}

// Names beyond this are no file's.
constexpr uint32_t MaxNameBytes = 4096;

}  // namespace

void AddToChecksum(Checksum& checksum, const void* data, size_t size) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  uint64_t value = checksum.value;
  for (size_t i = 0; i < size; ++i) value = (value ^ bytes[i]) * 1099511628211u;
  checksum.value = value;
}

// contentsEnd must equal target.size, or ReadCopyRecord refuses the copy for its length. contents
// is taken by value, so the caller's checksum stays as it was.
bool WriteCopyRecord(const FileHandle& copy, uint64_t contentsEnd, const FileState& target, const std::string& name,
                     Checksum contents) {
  if (name.size() > MaxNameBytes) return false;
  std::vector<uint8_t> record(name.begin(), name.end());
  record.resize(name.size() + CopyTailBytes);
  uint8_t* tail = record.data() + name.size();
  StoreTailFields(tail, target, static_cast<uint32_t>(name.size()));
  AddToChecksum(contents, record.data(), name.size() + TailFieldsBytes);
  StoreU64(tail + TailFieldsBytes, contents.value);
  return WriteHandleAt(copy, contentsEnd, record.data(), record.size());
}

// record is filled in before the checks are done, so its fields count only when the result is
// true.
bool ReadCopyRecord(const FileHandle& copy, CopyRecord& record) {
  uint64_t length = 0;
  // The length test also keeps the subtraction below from wrapping.
  if (!LengthOf(copy, length) || length < CopyTailBytes) return false;
  uint8_t tail[CopyTailBytes];
  if (ReadAllAt(copy, length - CopyTailBytes, tail, sizeof tail) != static_cast<int64_t>(sizeof tail)) return false;
  if (std::memcmp(tail, CopyMarker, sizeof CopyMarker) != 0) return false;
  const uint32_t nameLength = LoadU32(tail + 56);
  record.target.identity.device = LoadU64(tail + 16);
  record.target.identity.index = LoadU64(tail + 24);
  record.target.size = LoadU64(tail + 32);
  record.target.modified = static_cast<int64_t>(LoadU64(tail + 40));
  record.target.changed = static_cast<int64_t>(LoadU64(tail + 48));
  record.target.known = true;
  record.checksum = LoadU64(tail + TailFieldsBytes);
  // The copy holds exactly the contents, the name and the tail.
  if (nameLength > MaxNameBytes || record.target.size > length ||
      length - record.target.size != uint64_t{nameLength} + CopyTailBytes)
    return false;
  Checksum checksum;
  std::vector<uint8_t> chunk(size_t{1} << 20);
  for (uint64_t at = 0; at < record.target.size;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), record.target.size - at));
    if (ReadAllAt(copy, at, chunk.data(), want) != static_cast<int64_t>(want)) return false;
    AddToChecksum(checksum, chunk.data(), want);
    at += want;
  }
  std::vector<uint8_t> name(nameLength);
  if (ReadAllAt(copy, record.target.size, name.data(), nameLength) != static_cast<int64_t>(nameLength)) return false;
  record.name.assign(name.begin(), name.end());
  AddToChecksum(checksum, name.data(), name.size());
  // Stops short of the last 8 bytes, which hold the stored checksum itself.
  AddToChecksum(checksum, tail, TailFieldsBytes);
  return checksum.value == record.checksum;
}
