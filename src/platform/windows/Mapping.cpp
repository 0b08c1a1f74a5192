// Sources mapped for reading: not on 32-bit Windows.
#include "platform/windows/Internal.h"

// A 32-bit process has too little address space to map its larger sources:
// they are read.
bool MapForReading(FILE*, uint64_t, uint64_t, FileMapping& mapping) {
  mapping = FileMapping();
  return false;
}

bool MappingCutShort(const FileMapping&) { return false; }

void Unmap(FileMapping& mapping) { mapping = FileMapping(); }
