// Small files converted ahead of the walk, on the workers: each of a
// directory's data files that is small enough is read, converted into
// memory and checked there, while the walk's thread puts the files before it
// in place. The walk's thread takes each result in walk order and uses it
// only where the source it opens is still in the state that the worker read;
// anything else (a failure, a file of many names, a larger file, a source
// that changed) it converts itself, as one thread does. Nothing here makes,
// moves or removes a file, so whatever a run stops at, it leaves what one
// thread leaves.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "convert/StreamConverter.h"
#include "convert/WorkerPool.h"
#include "platform/Platform.h"

// Files up to this size are converted ahead: their whole result fits the
// output's buffer, so the walk's thread writes it at once as it would have.
constexpr uint64_t AheadFileBytes = uint64_t{4} << 20;
// The memory that the files in flight may take together (their samples, raw
// and decoded, and their results), and how many may be in flight per thread.
constexpr uint64_t AheadBudgetBytes = uint64_t{64} << 20;
constexpr size_t AheadFilesPerThread = 4;
// The most files in flight, each of which holds its source open.
size_t AheadFilesAtMost(const WorkerPool& pool);

struct PreparedFile {
  std::string name;
  uint64_t cost = 0;
  // Taken by the first of a worker and the walk's thread to come to it: the
  // walk's thread doesn't wait for a file that no worker has started.
  std::atomic<bool> taken{false};
  Completion done;
  // Set where it converted and checked, the whole result within the
  // output's buffer, from a source of one name in this state: the source
  // stays open for the walk's thread to take (a stream it closes otherwise).
  bool usable = false;
  FileState state;
  FILE* source = nullptr;
  ConversionResult result;
  std::vector<uint8_t> bytes;
  PreparedFile() = default;
  PreparedFile(const PreparedFile&) = delete;
  PreparedFile& operator=(const PreparedFile&) = delete;
  ~PreparedFile();
};

// The files of the directory being walked, and those converting ahead.
struct Lookahead {
  const Directory* directory = nullptr;
  std::vector<std::string> names;  // its data files, in walk order
  size_t nextName = 0;
  std::deque<std::shared_ptr<PreparedFile>> inFlight;  // in walk order
  uint64_t costInFlight = 0;
  // The limits that the walk's thread converts with, for the same result.
  uint64_t budgetBytes = DefaultSampleBudget;
  uint64_t cachedBytes = DefaultCachedSampleBytes;
};

// The data files of directory, in the order the walk converts them: the
// first few start converting ahead where the pool has workers.
void StartDirectoryFiles(Lookahead& ahead, WorkerPool& pool, const Directory& directory,
                         std::vector<std::string> names);
// The result for name, the next file of the walk, once it is done; null
// where it was not converted ahead. More files start in its place.
std::shared_ptr<PreparedFile> TakePrepared(Lookahead& ahead, WorkerPool& pool, const std::string& name);
// Waits for whatever still converts ahead and drops it, before the directory closes.
void EndDirectoryFiles(Lookahead& ahead);
