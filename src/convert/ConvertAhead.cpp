#include "convert/ConvertAhead.h"

#include <cstdio>

#include "convert/Format.h"
#include "convert/Streams.h"
#include "convert/Verification.h"

PreparedFile::~PreparedFile() {
  if (source) std::fclose(source);
}

size_t AheadFilesAtMost(const WorkerPool& pool) { return AheadFilesPerThread * pool.threads.size(); }

namespace {

// What a small file takes while it converts: its raw samples in the input's
// buffer, their decoded form (twice the raw bytes) and its result.
uint64_t CostOf(uint64_t size) { return 4 * size + InputBufferSize; }

// The file read, converted and checked, all in memory; its source kept open
// where it is of use.
void Prepare(const Directory& directory, PreparedFile& prepared, uint64_t budgetBytes, uint64_t cachedBytes) {
  FileState state;
  FILE* file = OpenFileIn(directory, prepared.name, state);
  if (!file) return;
  InputStream in;
  AttachInput(in, file);
  uint32_t version = 0;
  // Decoded whole, whatever its header claims: 28 bytes a sample decoded, 14 stored.
  const bool whole = 2 * state.size <= cachedBytes && state.size <= budgetBytes;
  if (state.known && whole && ReadU32(in, version) && static_cast<int32_t>(version) == Version2) {
    SampleTable table;
    table.budgetBytes = budgetBytes;
    table.cachedBytes = cachedBytes;
    OutputStream out;
    out.buffer.reserve(static_cast<size_t>(state.size / 2 + 256));
    const ConversionResult result = ConvertVersion2(in, static_cast<int64_t>(state.size), out, table);
    if (result.status == ConversionStatus::Converted && result.holding == SampleHolding::Whole && !in.failed &&
        out.buffer.size() < OutputFlushSize) {
      InputStream check;
      AttachInputView(check, out.buffer.data(), out.buffer.size());
      DecodeError error;
      if (VerifyConversion(check, table.View(), error)) {
        prepared.usable = true;
        prepared.state = state;
        prepared.result = result;
        prepared.bytes.swap(out.buffer);
        prepared.source = file;
        return;
      }
    }
  }
  std::fclose(file);
}

// Whoever comes first converts it.
bool Take(PreparedFile& prepared) { return !prepared.taken.exchange(true); }

void StartMore(Lookahead& ahead, WorkerPool& pool) {
  const size_t most = AheadFilesAtMost(pool);
  while (ahead.nextName < ahead.names.size() && ahead.inFlight.size() < most) {
    const std::string& name = ahead.names[ahead.nextName];
    NameFacts facts;
    // Only a plain file of one name: another name of it may be converted
    // in place before the walk comes to this one.
    // Only a file whose samples are decoded whole: the other ways map the
    // source or hold its raw samples, one file at a time.
    if (!FactsOfFileIn(*ahead.directory, name, facts) || !facts.regular || facts.names != 1 ||
        facts.size > AheadFileBytes || 2 * facts.size > ahead.cachedBytes || facts.size > ahead.budgetBytes) {
      ++ahead.nextName;
      continue;
    }
    const uint64_t cost = CostOf(facts.size);
    if (!ahead.inFlight.empty() && ahead.costInFlight + cost > AheadBudgetBytes) return;
    ++ahead.nextName;
    // Shared with the job, which may come to it after the walk has let it go.
    auto job = std::make_shared<PreparedFile>();
    job->name = name;
    job->cost = cost;
    ahead.costInFlight += cost;
    ahead.inFlight.push_back(job);
    const Directory* directory = ahead.directory;
    const uint64_t budgetBytes = ahead.budgetBytes, cachedBytes = ahead.cachedBytes;
    PostJob(pool, [directory, job, budgetBytes, cachedBytes] {
      if (!Take(*job)) return;
      Prepare(*directory, *job, budgetBytes, cachedBytes);
      Complete(job->done);
    });
  }
}

}  // namespace

void StartDirectoryFiles(Lookahead& ahead, WorkerPool& pool, const Directory& directory,
                         std::vector<std::string> names) {
  EndDirectoryFiles(ahead);
  ahead.directory = &directory;
  ahead.names = std::move(names);
  ahead.nextName = 0;
  if (!pool.threads.empty()) StartMore(ahead, pool);
}

std::shared_ptr<PreparedFile> TakePrepared(Lookahead& ahead, WorkerPool& pool, const std::string& name) {
  if (ahead.inFlight.empty() || ahead.inFlight.front()->name != name) return nullptr;
  std::shared_ptr<PreparedFile> prepared = std::move(ahead.inFlight.front());
  ahead.inFlight.pop_front();
  if (Take(*prepared)) {
    Prepare(*ahead.directory, *prepared, ahead.budgetBytes, ahead.cachedBytes);
  } else {
    AwaitCompletion(prepared->done);
  }
  ahead.costInFlight -= prepared->cost;
  StartMore(ahead, pool);
  return prepared;
}

void EndDirectoryFiles(Lookahead& ahead) {
  for (std::shared_ptr<PreparedFile>& prepared : ahead.inFlight)
    if (!Take(*prepared)) AwaitCompletion(prepared->done);
  ahead.inFlight.clear();
  ahead.costInFlight = 0;
  ahead.names.clear();
  ahead.nextName = 0;
  ahead.directory = nullptr;
}
