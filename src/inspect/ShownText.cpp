// Names as the text and the page show them. A name is any bytes; what is
// shown is valid UTF-8 that still tells every byte.
#include "inspect/Text.h"
#include "inspect/TreeCheck.h"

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
