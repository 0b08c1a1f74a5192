// The one JSON writer of ZorInspect's documents, --json --scan and --json
// --compare-trees: strings, numbers, name fields and the converter's
// report, as docs/json.md gives them. Both documents go through it, so that
// a name or a figure is written the same way in each.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "convert/search/RunStatistics.h"

// The "schema" member of both documents; raised when a member changes meaning.
constexpr int JsonSchemaVersion = 1;

// The length of the valid UTF-8 sequence at text[at] (shortest form, no
// surrogates, at most U+10FFFF), or 0 where none starts there. The page's
// and the text's names (ShownText) keep the same sequences.
size_t Utf8SequenceLength(const std::string& text, size_t at);
// True when bytes are UTF-8 in the shortest form, with no surrogate
// (U+D800 to U+DFFF) and nothing above U+10FFFF.
bool IsValidUtf8(const std::string& bytes);
// Any bytes as a JSON string, quotes included, always valid UTF-8: UTF-8 is
// kept as it is, and each byte that is not part of a valid sequence becomes
// U+FFFD. Only what JSON requires is escaped: the quote, the backslash and
// U+0000 to U+001F.
std::string JsonString(const std::string& bytes);
// Two lowercase hex digits a byte: the lossless form of a string that is not UTF-8.
std::string HexBytes(const std::string& bytes);
// The shortest text that reads back as the same double; "null" when it is not finite.
std::string JsonNumber(double value);
std::string JsonInteger(uint64_t value);

// The members of one object, written in the order they are added.
class JsonObject {
 public:
  // A value already written as JSON.
  void Add(const char* key, const std::string& json);
  void AddInteger(const char* key, uint64_t value);
  void AddSigned(const char* key, int64_t value);
  void AddNumber(const char* key, double value);
  void AddBool(const char* key, bool value);
  void AddNull(const char* key);
  // A string of any bytes (a name, a reason): key as JsonString gives it
  // and, only where the bytes are not valid UTF-8, keyBytes beside it with
  // them exactly, as HexBytes. Every string of the documents goes here.
  void AddText(const char* key, const std::string& bytes);
  std::string End() const;

 private:
  std::string text;
};

// Items already written as JSON, one a line, each line indented by two spaces.
std::string JsonLines(const std::vector<std::string>& items);

// path without the root it starts with: the walk builds every path as its
// tree's root (the start prefix) and what follows.
std::string RelativeTo(const std::string& path, const std::string& root);
// The figures of the converter's report over statistics, with its files
// relative to root; "null" where the converter prints no report.
std::string JsonReport(const RunStatistics& statistics, const std::string& root);
