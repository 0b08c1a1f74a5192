// The record that binds a copy of old contents to the file it was made of.
// A copy is the file's old bytes followed by the target's name and a fixed
// tail: a marker, the target's identity, size and times as they were when
// the copy was made, the name's length, and a checksum over all of it. Only
// a copy whose record is whole and whose checksum matches is ever put back:
// a copy cut short, altered, or made by another program is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/FileSystem.h"
#include "platform/Platform.h"

// FNV-1a over 64 bits: a check against cut and altered copies, not a seal
// (who could forge one could write the target; ownership rules out others).
struct Checksum {
  uint64_t value = 14695981039346656037u;
};
void AddToChecksum(Checksum& checksum, const void* data, size_t size);

struct CopyRecord {
  FileState target;  // as it was when the copy was made
  std::string name;  // the target's name in its directory
  uint64_t checksum = 0;
};

constexpr char CopyMarker[16] = {'Z', 'o', 'r', 'C', 'o', 'n', 'v', 'e', 'r', 't', 'e', 'r', 'O', 'l', 'd', '1'};
constexpr size_t CopyTailBytes = 16 + 5 * 8 + 4 + 8;

// Writes the record after a copy's contents (which end at contentsEnd and
// gave contents as their checksum so far).
bool WriteCopyRecord(const FileHandle& copy, uint64_t contentsEnd, const FileState& target, const std::string& name,
                     Checksum contents);
// The record of a copy, true only when it is whole and the copy's contents
// match its checksum.
bool ReadCopyRecord(const FileHandle& copy, CopyRecord& record);
