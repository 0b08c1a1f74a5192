// Names as the JSON and the page show them. A name is any bytes; what is
// shown is valid UTF-8 that still tells every byte.
#include <charconv>
#include <cmath>

#include "inspect/Text.h"
#include "inspect/TreeCheck.h"

size_t Utf8SequenceLength(const std::string& text, size_t at) {
  const unsigned char c = static_cast<unsigned char>(text[at]);
  if (c < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  const unsigned char second = static_cast<unsigned char>(text[at + 1]);
  if (second < low || second > high) return 0;
  for (size_t i = 2; i < length; ++i)
    if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 0;
  return length;
}

std::string ShownText(const std::string& bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (size_t at = 0; at < bytes.size();) {
    const unsigned char c = static_cast<unsigned char>(bytes[at]);
    const size_t length = Utf8SequenceLength(bytes, at);
    if (c == '\\') {
      text += "\\\\";
    } else if (length == 0 || c < 0x20 || c == 0x7F) {
      text += FormatText("\\x%02X", c);
    } else {
      text.append(bytes, at, length);
      at += length;
      continue;
    }
    at += 1;
  }
  return text;
}

std::string HtmlText(const std::string& bytes) { return MarkupText(ShownText(bytes)); }

std::string MarkupText(const std::string& shown) {
  std::string text;
  for (char c : shown) {
    switch (c) {
      case '&': text += "&amp;"; break;
      case '<': text += "&lt;"; break;
      case '>': text += "&gt;"; break;
      case '"': text += "&quot;"; break;
      case '\'': text += "&#39;"; break;
      default: text += c;
    }
  }
  return text;
}

std::string JsonString(const std::string& bytes) {
  // ShownText leaves no control character; "<" is escaped too, so that the
  // text can stand inside a page's script.
  std::string text = "\"";
  for (char c : ShownText(bytes)) {
    switch (c) {
      case '"': text += "\\\""; break;
      case '\\': text += "\\\\"; break;
      case '<': text += "\\u003c"; break;
      default: text += c;
    }
  }
  return text + "\"";
}

std::string JsonNumber(double value) {
  if (!std::isfinite(value)) return "null";
  // The shortest text that reads back as the same double, the same on every platform.
  char text[32];
  const std::to_chars_result result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}
