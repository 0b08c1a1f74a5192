/*
 * Turns a failure reason into the lines the run prints and then ends the process with exit status
 * 1, after work made ahead and the workers have been dealt with.
 */
#include "convert/Failure.h"

#include "convert/WorkAhead.h"
#include "convert/WorkerPool.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>

const char* FailureText(Failure failure) {
  // A switch without a default: a reason added without its text is a warning.
  switch (failure) {
    // Null means no reason line: for these two FailConversion prints "convert error" alone.
    case Failure::None:
    case Failure::UnusableRotation:
      return nullptr;
    case Failure::TruncatedFile:
      return "truncated file";
    case Failure::TranslationOutOfRange:
      return "translation out of range";
    case Failure::TrackTooLong:
      return "track too long";
    case Failure::OutOfMemory:
      return "out of memory";
    case Failure::ReadFails:
      return "read fails";
    case Failure::WriteFails:
      return "write fails";
    case Failure::VerifyFails:
      return "verify fails";
    case Failure::SourceChanged:
      return "source changed";
    case Failure::ChangedDuringOverwrite:
      return "source changed during overwrite, old contents kept";
    case Failure::CopyFails:
      return "copy fails";
    case Failure::CopyRefused:
      return "copy of old contents refused";
    case Failure::CopyMissing:
      return "copy of old contents missing";
    case Failure::NoWriteLease:
      return "not overwritten in place: no write lease";
  }
  return nullptr;
}

void FailConversion(Failure failure) {
  const char* text = FailureText(failure);
  // The one reason printed without a line break, so the output reads "copy failsconvert error" on
  // a single line.
  if (failure == Failure::CopyFails) {
    std::fputs(text, stdout);
  } else if (text) {
    std::printf("%s\n", text);
  }
  std::fputs("convert error\n", stdout);
  // Flushed before the cleanup, so the message is out even if a later step doesn't return.
  std::fflush(stdout);
  // What was made ahead goes before the process does: a failure leaves what one thread leaves.
  DiscardWorkAheadForExit();
  // std::exit destroys static objects, which a thread still running could be using.
  StopWorkersForExit();
  std::exit(1);
}
