// The one JSON writer of ZorInspect's documents (inspect/Json.h).
#include "inspect/Json.h"

#include <charconv>
#include <cmath>

#include "convert/run/Report.h"
#include "inspect/Text.h"

// Returns the length, 1 to 4, of the well-formed UTF-8 sequence that starts at the given byte, or
// 0 if there is none: E2 82 AC gives 3, while E2 82 at the end of the text gives 0. The position
// must lie inside the text.
size_t Utf8SequenceLength(const std::string& text, size_t at) {
  const unsigned char c = static_cast<unsigned char>(text[at]);
  if (c < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;   // shorter forms of U+0000 to U+07FF
    if (c == 0xED) high = 0x9F;  // the surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;   // shorter forms of U+0000 to U+FFFF
    if (c == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;  // a continuation byte, C0 and C1 (overlong), F5 and up
  }
  // Has to come before the reads below, which would otherwise run past the end of a cut-off
  // sequence.
  if (at + length > text.size()) return 0;
  const unsigned char second = static_cast<unsigned char>(text[at + 1]);
  if (second < low || second > high) return 0;
  // Only the second byte has special bounds; the later ones just need the continuation bits
  // 10xxxxxx.
  for (size_t i = 2; i < length; ++i)
    if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 0;
  return length;
}

bool IsValidUtf8(const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    const size_t length = Utf8SequenceLength(bytes, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

// Output is valid JSON for any input bytes: well-formed sequences pass through unchanged, and
// control characters, quotes and backslashes are escaped.
std::string JsonString(const std::string& bytes) {
  std::string text = "\"";
  text.reserve(bytes.size() + 2);
  for (size_t at = 0; at < bytes.size();) {
    const unsigned char c = static_cast<unsigned char>(bytes[at]);
    const size_t length = Utf8SequenceLength(bytes, at);
    if (length == 0) {
      text += "\xEF\xBF\xBD";  // U+FFFD, one for each byte that is not UTF-8
      // Moves on by one byte only, so that nothing valid after a broken sequence is swallowed: E2
      // 82 followed by a quote gives two U+FFFD and then an escaped quote.
      at += 1;
      continue;
    }
    if (length > 1) {
      text.append(bytes, at, length);
      at += length;
      continue;
    }
    switch (c) {
      case '"': text += "\\\""; break;
      case '\\': text += "\\\\"; break;
      case '\b': text += "\\b"; break;
      case '\f': text += "\\f"; break;
      case '\n': text += "\\n"; break;
      case '\r': text += "\\r"; break;
      case '\t': text += "\\t"; break;
      default:
        if (c < 0x20) {
          text += FormatText("\\u%04x", c);
        } else {
          text += static_cast<char>(c);
        }
    }
    at += 1;
  }
  return text + "\"";
}

// Writes two lowercase digits per byte, high half first, so 0xAF becomes "af".
std::string HexBytes(const std::string& bytes) {
  static const char Digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * bytes.size());
  for (unsigned char c : bytes) {
    text += Digits[c >> 4];
    text += Digits[c & 15];
  }
  return text;
}

std::string JsonNumber(double value) {
  // JSON has no notation for infinities or NaN.
  if (!std::isfinite(value)) return "null";
  // The shortest text that reads back as the same double, the same on every platform.
  char text[32];
  // The shortest form of a double takes at most 24 characters, so the buffer has room. No
  // terminator is written, which is why the end comes from result.ptr.
  const std::to_chars_result result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

std::string JsonInteger(uint64_t value) { return FormatText("%llu", static_cast<unsigned long long>(value)); }

// The first member opens the brace and later ones put a comma before themselves; End closes it.
// The value must already be JSON text, as only the key is escaped here.
void JsonObject::Add(const char* key, const std::string& json) {
  text += text.empty() ? "{" : ", ";
  text += JsonString(key) + ": " + json;
}

void JsonObject::AddInteger(const char* key, uint64_t value) { Add(key, JsonInteger(value)); }

void JsonObject::AddSigned(const char* key, int64_t value) { Add(key, FormatText("%lld", static_cast<long long>(value))); }

void JsonObject::AddNumber(const char* key, double value) { Add(key, JsonNumber(value)); }

void JsonObject::AddBool(const char* key, bool value) { Add(key, value ? "true" : "false"); }

void JsonObject::AddNull(const char* key) { Add(key, "null"); }

// Replacing bad bytes loses them, so such a text gets a second member with the exact bytes in hex:
// bytes 41 FF under "name" also add "nameBytes": "41ff".
void JsonObject::AddText(const char* key, const std::string& bytes) {
  Add(key, JsonString(bytes));
  if (!IsValidUtf8(bytes)) Add((std::string(key) + "Bytes").c_str(), JsonString(HexBytes(bytes)));
}

std::string JsonObject::End() const { return text.empty() ? "{}" : text + "}"; }

// Puts each item, already JSON text, on its own indented line; no items give a bare [].
std::string JsonLines(const std::vector<std::string>& items) {
  if (items.empty()) return "[]";
  std::string text = "[";
  for (size_t i = 0; i < items.size(); ++i) text += (i == 0 ? "\n  " : ",\n  ") + items[i];
  return text + "\n]";
}

// Compares plain characters, not path parts, so root should end with its separator: "data/" turns
// "data/a.bin" into "a.bin", while "data" would leave "/a.bin". A path that does not start with
// root is returned whole.
std::string RelativeTo(const std::string& path, const std::string& root) {
  return path.compare(0, root.size(), root) == 0 ? path.substr(root.size()) : path;
}

std::string JsonReport(const RunStatistics& statistics, const std::string& root) {
  const ReportFigures figures = ReportFiguresOf(statistics);
  // Without due figures the whole report is null rather than an object of placeholder values.
  if (!figures.due) return "null";
  JsonObject object;
  // The values as stored (single precision), exactly; the report prints them with six digits.
  object.AddNumber("maxValue", figures.maxValue);
  object.AddText("maxValueFile", RelativeTo(figures.maxValueFile, root));
  object.AddNumber("minValue", figures.minValue);
  object.AddText("minValueFile", RelativeTo(figures.minValueFile, root));
  // The converter's own 32-bit counters, as it counts them.
  object.AddSigned("compressedIntervals", figures.compressedIntervals);
  object.AddSigned("dataIntervals", figures.dataIntervals);
  object.AddSigned("totalIntervals", figures.totalIntervals);
  object.AddSigned("compressedFrames", statistics.compressedFrames);
  object.AddSigned("dataFrames", statistics.dataFrames);
  object.AddSigned("averageCompressedFrames", figures.averageCompressedFrames);
  object.AddSigned("averageDataFrames", figures.averageDataFrames);
  object.AddSigned("maxCompressedFrames", figures.maxCompressedFrames);
  object.AddSigned("maxDataFrames", figures.maxDataFrames);
  return object.End();
}
