// The tests' JSON reader (JsonReader.h). Its UTF-8 check is its own, not
// the program's, so that the program's is checked against it.
#include "JsonReader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

// Reads one JSON text by recursive descent into a tree of Json values and gives the tests lookups
// on that tree. ParseJson starts ReadJsonValue, which calls itself for members and items and hands
// strings to ReadJsonString. These steps share one JsonReader, whose position moves forward
// through the text and is where a failed read is reported. The reading steps return false at the
// first fault, and ParseJson turns that into a test failure.
struct JsonReader {
  const std::string& text;
  size_t at = 0;
};

void SkipBlanks(JsonReader& r) {
  while (r.at < r.text.size() && (r.text[r.at] == ' ' || r.text[r.at] == '\n' || r.text[r.at] == '\t' ||
                                  r.text[r.at] == '\r'))
    ++r.at;
}

// Blanks before c are passed even when c is not there, so a caller can try one character after
// another.
bool Take(JsonReader& r, char c) {
  SkipBlanks(r);
  if (r.at < r.text.size() && r.text[r.at] == c) {
    ++r.at;
    return true;
  }
  return false;
}

// Expects a code point its callers have already checked. For example 0xE9 gives 0xC0 | 3 and 0x80
// | 0x29, the bytes C3 A9.
void AppendUtf8(std::string& bytes, uint32_t code) {
  if (code < 0x80) {
    bytes += static_cast<char>(code);
  } else if (code < 0x800) {
    bytes += static_cast<char>(0xC0 | (code >> 6));
    bytes += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    bytes += static_cast<char>(0xE0 | (code >> 12));
    bytes += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    bytes += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    bytes += static_cast<char>(0xF0 | (code >> 18));
    bytes += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    bytes += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    bytes += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// One character of raw UTF-8 at r.at, decoded and checked against the
// ranges each length may hold; false where it is not valid UTF-8.
bool TakeUtf8(JsonReader& r, uint32_t& code) {
  // Unsigned, since where char is signed a byte from 0x80 up would be negative and pass as ASCII.
  // The caller makes sure that r.at is inside the text.
  const unsigned char lead = static_cast<unsigned char>(r.text[r.at]);
  size_t length = 0;
  uint32_t least = 0;
  if (lead < 0x80) {
    length = 1;
    code = lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    code = lead & 0x1F;
    least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    code = lead & 0x0F;
    least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    code = lead & 0x07;
    least = 0x10000;
  } else {
    return false;
  }
  if (r.at + length > r.text.size()) return false;
  for (size_t i = 1; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(r.text[r.at + i]);
    if ((c & 0xC0) != 0x80) return false;
    code = (code << 6) | (c & 0x3F);
  }
  // The bits alone can't show an overlong form: C0 80 decodes to 0, below the 0x80 that two bytes
  // must reach. ED A0 80 gives 0xD800 and is refused as a surrogate.
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
  r.at += length;
  return true;
}

bool TakeHex4(JsonReader& r, uint32_t& code) {
  if (r.at + 4 > r.text.size()) return false;
  code = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = r.text[r.at++];
    const char* digits = "0123456789abcdef0123456789ABCDEF";
    // strchr would also find the terminating zero, so a zero byte in the text is kept from it.
    const char* found = c != '\0' ? std::strchr(digits, c) : nullptr;
    if (!found) return false;
    // The upper-case digits lie 16 places after the lower-case ones, so 'B' at index 27 gives 11.
    code = code * 16 + static_cast<uint32_t>((found - digits) % 16);
  }
  return true;
}

bool ReadJsonString(JsonReader& r, std::string& bytes) {
  if (!Take(r, '"')) return false;
  while (r.at < r.text.size()) {
    const unsigned char c = static_cast<unsigned char>(r.text[r.at]);
    if (c == '"') {
      ++r.at;
      return true;
    }
    if (c < 0x20) return false;  // JSON has control characters escaped
    if (c != '\\') {
      uint32_t code = 0;
      if (!TakeUtf8(r, code)) return false;
      AppendUtf8(bytes, code);
      continue;
    }
    ++r.at;
    if (r.at >= r.text.size()) return false;
    const char e = r.text[r.at++];
    const char* simple = "\"\\/bfnrt";
    const char* meaning = "\"\\/\b\f\n\r\t";
    const char* found = e != '\0' ? std::strchr(simple, e) : nullptr;
    if (found) {
      // simple and meaning run in parallel: the letter at an index in one stands for the character
      // at that index in the other.
      bytes += meaning[found - simple];
      continue;
    }
    uint32_t code = 0;
    if (e != 'u' || !TakeHex4(r, code)) return false;
    if (code >= 0xDC00 && code <= 0xDFFF) return false;  // a low surrogate alone
    if (code >= 0xD800 && code <= 0xDBFF) {
      uint32_t low = 0;
      if (r.text.compare(r.at, 2, "\\u") != 0) return false;
      r.at += 2;
      if (!TakeHex4(r, low) || low < 0xDC00 || low > 0xDFFF) return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    AppendUtf8(bytes, code);
  }
  return false;
}

// Fills a fresh value, as members, items and text are appended to. After a false return it may be
// partly filled.
bool ReadJsonValue(JsonReader& r, Json& value) {
  SkipBlanks(r);
  if (r.at >= r.text.size()) return false;
  const char c = r.text[r.at];
  if (c == '{') {
    value.kind = Json::Object;
    ++r.at;
    // The empty object is settled here, so that inside the loop a comma must be followed by
    // another member and {"a":1,} fails.
    if (Take(r, '}')) return true;
    do {
      std::pair<std::string, Json> member;
      SkipBlanks(r);
      if (!ReadJsonString(r, member.first) || !Take(r, ':') || !ReadJsonValue(r, member.second)) return false;
      value.members.push_back(member);
    } while (Take(r, ','));
    return Take(r, '}');
  }
  if (c == '[') {
    value.kind = Json::Array;
    ++r.at;
    if (Take(r, ']')) return true;
    do {
      Json item;
      if (!ReadJsonValue(r, item)) return false;
      value.items.push_back(item);
    } while (Take(r, ','));
    return Take(r, ']');
  }
  if (c == '"') {
    value.kind = Json::String;
    return ReadJsonString(r, value.text);
  }
  for (const char* word : {"true", "false", "null"}) {
    // Only the prefix is compared: in "truex" the word is taken, and the x fails at the caller's
    // next check.
    if (r.text.compare(r.at, std::strlen(word), word) != 0) continue;
    value.kind = word[0] == 'n' ? Json::Null : Json::Bool;
    value.text = word;
    r.at += std::strlen(word);
    return true;
  }
  // -?digits(.digits)?([eE][+-]?digits)?
  const size_t start = r.at;
  auto digits = [&r]() {
    const size_t from = r.at;
    while (r.at < r.text.size() && r.text[r.at] >= '0' && r.text[r.at] <= '9') ++r.at;
    return r.at > from;
  };
  if (r.text[r.at] == '-') ++r.at;
  if (!digits()) return false;
  // Steps over the point before asking for digits, so "1." is refused.
  if (r.at < r.text.size() && r.text[r.at] == '.' && (++r.at, !digits())) return false;
  if (r.at < r.text.size() && (r.text[r.at] == 'e' || r.text[r.at] == 'E')) {
    ++r.at;
    if (r.at < r.text.size() && (r.text[r.at] == '+' || r.text[r.at] == '-')) ++r.at;
    if (!digits()) return false;
  }
  value.kind = Json::Number;
  value.text = r.text.substr(start, r.at - start);
  return true;
}

}  // namespace

Json ParseJson(const std::string& text) {
  JsonReader reader{text};
  Json document;
  const bool read = ReadJsonValue(reader, document);
  // Blanks may follow the value, but anything else leaves the position short of the end and fails
  // the test.
  SkipBlanks(reader);
  EXPECT_TRUE(read && reader.at == text.size()) << "not one JSON document, at byte " << reader.at << ":\n" << text;
  return document;
}

bool HasMember(const Json& object, const std::string& key) {
  for (const auto& member : object.members)
    if (member.first == key) return true;
  return false;
}

// The result refers into object and must not outlive it. With duplicate keys the first one counts.
// The static null lets the test go on after the failure with a valid reference.
const Json& Member(const Json& object, const std::string& key) {
  static const Json none;
  for (const auto& member : object.members)
    if (member.first == key) return member.second;
  ADD_FAILURE() << "no member " << key;
  return none;
}

std::string FromHex(const std::string& hex) {
  std::string bytes;
  EXPECT_EQ(hex.size() % 2, 0u) << hex;
  // With an odd count the last digit is left out, as the failed expectation doesn't end the
  // function.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int value = 0;
    for (size_t k = i; k < i + 2; ++k) {
      const char c = hex[k];
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      EXPECT_GE(digit, 0) << "not a lowercase hex digit in " << hex;
      // A bad digit counts as 0 once it has failed the test. "e9" gives 14 * 16 + 9 = 233, the
      // byte E9.
      value = value * 16 + (digit < 0 ? 0 : digit);
    }
    bytes += static_cast<char>(value);
  }
  return bytes;
}
