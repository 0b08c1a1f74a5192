/*
 * Maps each Failure to constant text in two forms: a short reason, which may be null, and a longer
 * explanation, which never is. Both functions are plain switches that return string literals, so
 * they share no state and the caller frees nothing. The explanation falls back on the short text
 * for a few reasons, so a change to one switch can show in the other.
 */
#include "convert/samples/Failure.h"

const char* FailureText(Failure failure) {
  // A switch without a default: a reason added without its text is a warning.
  switch (failure) {
    // Null doesn't mean success: an unusable rotation gives it too, so a caller must compare the
    // Failure itself with None.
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
  // Reached only by a value that is no enumerator, such as 200 cast to Failure.
  return nullptr;
}

const char* FailureExplanation(Failure failure) {
  switch (failure) {
    // None gets the rotation's words as well, so ask only once something has failed.
    case Failure::None:
    case Failure::UnusableRotation:
      return "unusable rotation: a sample's rotation has no length, or a component of -32768";
    case Failure::TruncatedFile:
      return "truncated file: it ends before the samples that its header counts";
    case Failure::TranslationOutOfRange:
      return "translation out of range: a translation of 16384 or more, which version 3 can't hold";
    case Failure::TrackTooLong:
      return "track too long: a track's channels need more than 65535 words";
    case Failure::OutOfMemory:
      return "out of memory: the file's samples don't fit";
    case Failure::ReadFails:
      return "read fails: an I/O error, or no file handle left";
    case Failure::WriteFails:
      return "write fails: beside the source and in temp.zor (a full disk, a quota or an I/O error)";
    case Failure::VerifyFails:
      return "verify fails: the written result did not decode back to the source's samples";
    case Failure::SourceChanged:
      // The two adjacent literals join into one string; a comma between them would return only the
      // second.
      return "source changed: another program changed, replaced or moved it after it was read; the newer file is "
             "left as it is";
    case Failure::ChangedDuringOverwrite:
      return "source changed during overwrite: another program wrote into it; its old contents are kept beside it";
    case Failure::CopyFails:
      return "copy fails: the result could not be put in place of the source (a full disk, a quota, rights, or an "
             "I/O error); the source is as it was";
    // FailureText has a non-null text for these three, which keeps this result printable without a
    // null test.
    case Failure::CopyRefused:
    case Failure::CopyMissing:
    case Failure::NoWriteLease:
      return FailureText(failure);
  }
  return "";
}

