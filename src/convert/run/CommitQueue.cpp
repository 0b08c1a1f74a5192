#include "convert/run/CommitQueue.h"

#include <cstddef>

namespace {

void ReleaseOutput(CommitQueue& queue, size_t end) {
  ExpectWalkThread(queue.walkThread, "a held progress line");
  queue.sink->Print(queue.heldOutput.substr(0, end));
  queue.heldOutput.erase(0, end);
}

// Once committed, a source's last reference is the stream it was read
// through: closing that frees its old blocks, out of the conversions' way.
// The first committed of the held ones are; the queue is empty afterwards.
void ReleaseSources(CommitQueue& queue, size_t committed) {
  for (size_t i = 0; i < queue.held.size(); ++i) {
    FILE* source = queue.held[i].sourceFile;
    if (!source) continue;
    if (i < committed) {
      queue.sink->CloseReplacedSource(source);
    } else {
      std::fclose(source);
    }
  }
  queue.held.clear();
  queue.heldBytes = 0;
}

// A line of the run's output: held with the lines after a waiting file, or
// printed at once.
void PrintInTurn(CommitQueue& queue, const std::string& line) {
  ExpectWalkThread(queue.walkThread, "a progress or reason line");
  if (!queue.held.empty()) {
    queue.heldOutput += line;
    return;
  }
  queue.sink->Print(line);
}

}  // namespace

void PrintProgress(CommitQueue& queue, const std::string& path) { PrintInTurn(queue, "Compressing " + path + "\n"); }

void PrintReasonLine(CommitQueue& queue, Failure reason) { PrintInTurn(queue, std::string(FailureText(reason)) + "\n"); }

bool IsHeld(const CommitQueue& queue, const FileIdentity& source) {
  for (const HeldReplacement& held : queue.held)
    if (held.source == source) return true;
  return false;
}

void QueueForCommit(CommitQueue& queue, HeldReplacement entry, uint64_t bytes) {
  entry.outputEnd = queue.heldOutput.size();
  queue.held.push_back(std::move(entry));
  queue.heldBytes += bytes;
}

bool QueueIsFull(const CommitQueue& queue) {
  return queue.held.size() >= static_cast<size_t>(HeldReplacementsAllowed()) || queue.heldBytes >= MaxHeldBytes;
}

CommitOutcome CommitAll(CommitQueue& queue) {
  ExpectWalkThread(queue.walkThread, "CommitAll");
  CommitOutcome outcome;
  if (queue.held.empty()) return outcome;
  std::vector<Replacement*> replacements;
  for (HeldReplacement& held : queue.held) replacements.push_back(&held.replacement);
  size_t failed = queue.sink->SyncReplacements(replacements.data(), replacements.size());
  if (failed < queue.held.size()) outcome.status = CommitStatus::Failed;
  size_t committed = 0;
  // One hold of the cleanup signals for the whole batch, not two calls a file.
  InterruptsHeld held;
  for (; committed < failed; ++committed) {
    const CommitStatus status = queue.sink->CommitReplacement(queue.held[committed].replacement, false);
    if (status != CommitStatus::Committed) {
      outcome.status = status;
      failed = committed;
      break;
    }
  }
  queue.sink->SyncTargetDirectories(replacements.data(), committed);
  if (failed == queue.held.size()) {
    ReleaseSources(queue, failed);
    ReleaseOutput(queue, queue.heldOutput.size());
    return outcome;
  }
  for (size_t i = failed + 1; i < queue.held.size(); ++i) queue.sink->DiscardReplacement(queue.held[i].replacement);
  ReleaseOutput(queue, queue.held[failed].outputEnd);
  queue.heldOutput.clear();
  outcome.stopped = queue.held[failed];
  queue.held[failed].sourceFile = nullptr;
  ReleaseSources(queue, failed);
  return outcome;
}
