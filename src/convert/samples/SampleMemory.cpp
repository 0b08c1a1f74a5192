// The memory that a file's samples are held in, kept from file to file and
// grown in place, with the fresh pages of a large growth faulted in on the
// closing threads while the conversion writes the first of them.
#include "convert/samples/SampleMemory.h"

#include "platform/Platform.h"

namespace {

// Room that grows by this much or more has its new pages faulted in beside
// the conversion while it writes the first of them (see PrefaultOnClosingThreads): a
// large clip's table and raw samples are thousands of fresh pages. A few
// pages are not worth handing over.
constexpr uint64_t PrefaultBytes = uint64_t{1} << 20;

}  // namespace

void PrefaultGrowth(void* storage, uint64_t bytes, uint64_t& prefaulted) {
  if (bytes < prefaulted + PrefaultBytes) return;
  PrefaultOnClosingThreads(static_cast<uint8_t*>(storage) + prefaulted, bytes - prefaulted);
  prefaulted = bytes;
}

bool ReserveRaw(SampleTable& table, uint64_t bytes) {
  if (!Reserve(table.raw, table.rawCapacity, bytes)) return false;
  PrefaultGrowth(table.raw.get(), bytes, table.rawPrefaulted);
  return true;
}

bool ReserveSamples(SampleTable& table, uint64_t count) {
  if (!Reserve(table.values, table.capacity, count)) return false;
  PrefaultGrowth(table.values.get(), count * sizeof(float), table.valuesPrefaulted);
  return true;
}
