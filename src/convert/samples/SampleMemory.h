// Within the stream conversion: the storage that holds a file's samples.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>

#include "convert/samples/SampleTable.h"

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

// Faults in the pages of storage from prefaulted up to bytes on the closing
// threads, where they are many enough to be worth it, and notes how far that reached.
void PrefaultGrowth(void* storage, uint64_t bytes, uint64_t& prefaulted);
// Room in table.raw for bytes of raw samples, its contents not kept.
bool ReserveRaw(SampleTable& table, uint64_t bytes);
// Room in table.values for count floats, its contents not kept. Grown in
// place where the system can, so that the pages of an earlier, smaller file
// are used again instead of fresh ones. False when the memory is not there.
bool ReserveSamples(SampleTable& table, uint64_t count);
