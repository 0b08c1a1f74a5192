// Why a conversion stops the run, and the program's fixed text and the
// words for each reason.
#pragma once

#include <cstdint>
#include <string>

enum class Failure : uint8_t {
  None,
  UnusableRotation,  // a zero-length quaternion or a component of -32768: no reason line
  TruncatedFile,
  TranslationOutOfRange,
  TrackTooLong,
  OutOfMemory,
  ReadFails,
  WriteFails,
  VerifyFails,
  SourceChanged,
  ChangedDuringOverwrite,  // another program wrote into it while it was overwritten in place
  CopyFails,               // printed on the line of "convert error"
  // Not the run's end: a file whose version word reads 0 (an overwrite in
  // place that was stopped) is passed over with one of these after its
  // progress line, because its old contents can't be put back.
  CopyRefused,  // what is named as its copy isn't one this program made
  CopyMissing,  // no copy of its old contents was found
  // Not the run's end either: a file that must be overwritten in place, where
  // nothing could keep another program from writing into it meanwhile (no
  // write lease), is left as it is, unconverted.
  NoWriteLease,
};

// The reason line printed before "convert error"; null where there is none.
const char* FailureText(Failure failure);

// The reason in words for a user who reads standard error: what the
// reason line means.
const char* FailureExplanation(Failure failure);
