// The record that binds a copy of old contents to the file it was made of.
// A copy is the file's old bytes followed by the target's name and a fixed
// tail: a marker, the target's identity, size, times and life (what tells it
// from a later file that got its index), the identity of the target's
// directory, the name's length, and a mark: a keyed hash with the run key
// over all of it and over the copy's own identity and life. Only a copy
// whose mark verifies is ever put back; no one without the key can make
// one, and a file whose bytes another user chose never carries one, under
// whatever name it is put.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/FileSystem.h"
#include "platform/Platform.h"
#include "platform/Sha256.h"

struct CopyRecord {
  FileState target;  // as it was when the copy was made
  FileLife targetLife;
  FileIdentity directory;  // the target's directory
  std::string name;        // the target's name in it
};

constexpr char CopyMarker[16] = {'Z', 'o', 'r', 'C', 'o', 'n', 'v', 'e', 'r', 't', 'e', 'r', 'O', 'l', 'd', '2'};
constexpr size_t CopyTailBytes = 16 + 9 * 8 + 4 + Sha256Bytes;

// The mark over a copy's contents, started before they are copied (false
// without a run key); the contents go into it as they are written.
bool StartCopyMark(HmacSha256& mark);
// Writes the record after a copy's contents, which end at contentsEnd and
// went into mark. copy is the copy's own handle, whose identity and life the
// mark covers.
bool WriteCopyRecord(const FileHandle& copy, uint64_t contentsEnd, const CopyRecord& record, HmacSha256& mark);
// The record of a copy, true only when it is whole and its mark is this
// user's runs' for these contents, this record and this very file.
bool ReadCopyRecord(const FileHandle& copy, CopyRecord& record);
