/*
 * Writes and checks the record at the end of a copy of old contents. On the writing side the
 * caller starts a mark with StartCopyMark, feeds it the contents as it copies them, then passes it
 * to WriteCopyRecord, which adds the name, the tail fields and the copy's own identity.
 * ReadCopyRecord finds the tail from the end of the file and recomputes the mark in that same
 * order, so a change to the order or to an offset must be made on both sides.
 */
#include "platform/CopyRecord.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/OwnMarks.h"

namespace {

void StoreU64(uint8_t* at, uint64_t value) {
  // Lowest byte first on every machine: 0x0102 is stored as 02 01 and six zeros.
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
  // Each byte is widened before its shift, as a byte of 0x80 or more shifted by 24 would overflow
  // an int.
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

// The tail without its mark: marker, the target's identity, size, times and
// life, its directory's identity, the name's length.
constexpr size_t TailFieldsBytes = CopyTailBytes - Sha256Bytes;

// The fields fill 16 + 9 * 8 + 4 = 92 bytes, and the digest follows at TailFieldsBytes.
void StoreTailFields(uint8_t* tail, const CopyRecord& record, uint32_t nameLength) {
  std::memcpy(tail, CopyMarker, sizeof CopyMarker);
  StoreU64(tail + 16, record.target.identity.device);
  StoreU64(tail + 24, record.target.identity.index);
  StoreU64(tail + 32, record.target.size);
  StoreU64(tail + 40, static_cast<uint64_t>(record.target.modified));
  StoreU64(tail + 48, static_cast<uint64_t>(record.target.changed));
  StoreU64(tail + 56, static_cast<uint64_t>(record.targetLife.kind));
  StoreU64(tail + 64, record.targetLife.value);
  StoreU64(tail + 72, record.directory.device);
  StoreU64(tail + 80, record.directory.index);
  StoreU32(tail + 88, nameLength);
}

// Names beyond this are no file's.
constexpr uint32_t MaxNameBytes = 4096;

// The copy itself is in the mark: the bytes of a copy put into another file
// are no copy, and a copy is trusted only as the very file its run made.
// Its life too, where the system tells it: a later file that got its index
// is another file.
bool FinishMark(const FileHandle& copy, HmacSha256& mark, uint8_t digest[Sha256Bytes]) {
  FileState own;
  FileLife life;
  if (!StateOfHandle(copy, own)) return false;
  LifeOfHandle(copy, life);
  uint8_t fields[32];
  StoreU64(fields, own.identity.device);
  StoreU64(fields + 8, own.identity.index);
  StoreU64(fields + 16, static_cast<uint64_t>(life.kind));
  StoreU64(fields + 24, life.value);
  AddToHmac(mark, fields, sizeof fields);
  FinishHmac(mark, digest);
  return true;
}

}  // namespace

bool StartCopyMark(HmacSha256& mark) { return StartMark(mark, "copy of old contents", true); }

bool WriteCopyRecord(const FileHandle& copy, uint64_t contentsEnd, const CopyRecord& record, HmacSha256& mark) {
  // Checked before anything is written, since ReadCopyRecord refuses a longer name and such a copy
  // could never be read back.
  if (record.name.size() > MaxNameBytes) return false;
  std::vector<uint8_t> bytes(record.name.begin(), record.name.end());
  bytes.resize(record.name.size() + CopyTailBytes);
  uint8_t* tail = bytes.data() + record.name.size();
  StoreTailFields(tail, record, static_cast<uint32_t>(record.name.size()));
  // Stops short of the digest's place, which FinishMark fills only afterwards.
  AddToHmac(mark, bytes.data(), record.name.size() + TailFieldsBytes);
  return FinishMark(copy, mark, tail + TailFieldsBytes) && WriteHandleAt(copy, contentsEnd, bytes.data(), bytes.size());
}

bool ReadCopyRecord(const FileHandle& copy, CopyRecord& record) {
  HmacSha256 mark;
  if (!StartMark(mark, "copy of old contents", false)) return false;
  uint64_t length = 0;
  // A shorter file would make the subtraction below wrap around.
  if (!LengthOf(copy, length) || length < CopyTailBytes) return false;
  uint8_t tail[CopyTailBytes];
  if (ReadAllAt(copy, length - CopyTailBytes, tail, sizeof tail) != static_cast<int64_t>(sizeof tail)) return false;
  if (std::memcmp(tail, CopyMarker, sizeof CopyMarker) != 0) return false;
  const uint32_t nameLength = LoadU32(tail + 88);
  // record is filled before the mark is checked, so after a false return its values prove nothing.
  record.target.identity.device = LoadU64(tail + 16);
  record.target.identity.index = LoadU64(tail + 24);
  record.target.size = LoadU64(tail + 32);
  record.target.modified = static_cast<int64_t>(LoadU64(tail + 40));
  record.target.changed = static_cast<int64_t>(LoadU64(tail + 48));
  record.target.known = true;
  const uint64_t kind = LoadU64(tail + 56);
  // Refused before the cast, so that the enum only ever holds one of its named values.
  if (kind > static_cast<uint64_t>(LifeKind::Generation)) return false;
  record.targetLife.kind = static_cast<LifeKind>(kind);
  record.targetLife.value = LoadU64(tail + 64);
  record.directory.device = LoadU64(tail + 72);
  record.directory.index = LoadU64(tail + 80);
  // The copy holds exactly the contents, the name and the tail.
  if (nameLength > MaxNameBytes || record.target.size > length ||
      length - record.target.size != uint64_t{nameLength} + CopyTailBytes)
    return false;
  // The size is known to fit the file by now. The contents are hashed in pieces of at most 1 MiB:
  // 2.5 MiB takes three reads, the last of half a MiB, and empty contents take none.
  std::vector<uint8_t> chunk(size_t{1} << 20);
  for (uint64_t at = 0; at < record.target.size;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), record.target.size - at));
    if (ReadAllAt(copy, at, chunk.data(), want) != static_cast<int64_t>(want)) return false;
    AddToHmac(mark, chunk.data(), want);
    at += want;
  }
  std::vector<uint8_t> name(nameLength);
  if (ReadAllAt(copy, record.target.size, name.data(), nameLength) != static_cast<int64_t>(nameLength)) return false;
  record.name.assign(name.begin(), name.end());
  AddToHmac(mark, name.data(), name.size());
  AddToHmac(mark, tail, TailFieldsBytes);
  uint8_t digest[Sha256Bytes];
  // The digest covers this handle's own identity, so the same bytes in another file give a
  // different one.
  return FinishMark(copy, mark, digest) && SameDigest(digest, tail + TailFieldsBytes, Sha256Bytes);
}
