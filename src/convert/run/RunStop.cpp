/*
 * Prints why a run stops, from notes left earlier. The two Note functions fill one process-wide
 * record and FailConversion reads it, so they must be called first; a later note replaces the
 * earlier one.
 */
#include "convert/run/RunStop.h"

#include "convert/run/Cause.h"

#include <cstdio>

namespace {

struct StopNotes {
  std::string path;
  // Only the pointer is kept, so the text must live until FailConversion has run, as a string
  // literal does.
  const char* temporaryFile = nullptr;
};

StopNotes& TheStopNotes() {
  static StopNotes notes;
  return notes;
}

}  // namespace

void NoteWhereTheRunStops(const std::string& path) { TheStopNotes().path = path; }

void NoteTemporaryFileHolds(const char* what) { TheStopNotes().temporaryFile = what; }

void FailConversion(Failure failure) {
  const StopNotes& notes = TheStopNotes();
  if (!notes.path.empty()) std::fprintf(stderr, "ZorConverter: %s: %s\n", notes.path.c_str(), FailureExplanation(failure));
  TellCausesOfStop(notes.path);
  if (notes.temporaryFile) std::fprintf(stderr, "ZorConverter: temp.zor: %s\n", notes.temporaryFile);
  const char* text = FailureText(failure);
  if (failure == Failure::CopyFails) {
    std::fputs(text, stdout);
  } else if (text) {
    std::printf("%s\n", text);
  }
  std::fputs("convert error\n", stdout);
  std::fflush(stdout);
}
