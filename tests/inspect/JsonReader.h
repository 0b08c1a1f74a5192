// A small reader of JSON for the tests of ZorInspect's documents: objects,
// arrays, strings with every escape of JSON, numbers (kept as written),
// true, false and null. It is strict where the documents must be: the text
// must be valid UTF-8 (no overlong form, no surrogate, nothing above
// U+10FFFF), with no raw control character in a string and no lone
// surrogate escape.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct Json {
  enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
  std::string text;  // String: its UTF-8 bytes; Number and Bool as written
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> members;
};

// The one document that text holds; the test fails where it is not one.
Json ParseJson(const std::string& text);
// The member of an object; a null where it has none, and the test fails.
const Json& Member(const Json& object, const std::string& key);
bool HasMember(const Json& object, const std::string& key);
// The bytes that a string of hex digits (two a byte) stands for; the test
// fails where it is not such a string.
std::string FromHex(const std::string& hex);
