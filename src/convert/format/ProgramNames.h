// What names the program to its users, and the files it converts: the
// converter, the inspector and the helper programs say the same.
#pragma once

#include <string>

constexpr char ProgramVersion[] = "v2.01";
// The first line of every run: the name, then the version.
constexpr char Banner[] = "ZorConverter v2.01";

// A data file's name ends in ".zor", in any letter case.
inline bool MatchesDataFilePattern(const std::string& name) {
  static const char Suffix[] = ".zor";
  if (name.size() < 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    char c = name[name.size() - 4 + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != Suffix[i]) return false;
  }
  return true;
}
