#include "convert/Failure.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>

const char* FailureText(Failure failure) {
  // In the order of the enumeration.
  static const char* const Texts[] = {
      nullptr,           nullptr,        "truncated file", "translation out of range",
      "track too long",  "out of memory", "read fails",    "write fails",
      "verify fails",    "source changed", "copy fails",
  };
  const size_t index = static_cast<size_t>(failure);
  return index < sizeof Texts / sizeof Texts[0] ? Texts[index] : nullptr;
}

void FailConversion(Failure failure) {
  const char* text = FailureText(failure);
  if (failure == Failure::CopyFails) {
    std::fputs(text, stdout);
  } else if (text) {
    std::printf("%s\n", text);
  }
  std::fputs("convert error\n", stdout);
  std::fflush(stdout);
  std::exit(1);
}
