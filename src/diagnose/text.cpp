/*
 * Escapes host bytes for two outputs: terminal text in printable() and JSON string literals in
 * json_string(). Both walk the input one code point at a time with utf8::decode, and they share
 * the control, bidirectional and short-escape tests. columns() measures printable's output so
 * table() can align it.
 */
#include "diagnose/text.h"

#include <cstdio>

#include "util/utf8.h"

namespace orvex::diagnose {
namespace {

// C0 (below 0x20), DEL (0x7f) and C1 (0x80 to 0x9f).
bool is_control(char32_t c) { return c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f); }

// Characters that reorder the text around them on a terminal.
bool is_bidi_control(char32_t c) {
  return c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

// The two-character escape that both forms share, or nullptr.
const char* short_escape(char32_t c) {
  switch (c) {
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\t':
      return "\\t";
    case '\r':
      return "\\r";
    default:
      return nullptr;
  }
}

std::string hex(const char* format, unsigned value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

}  // namespace

std::string printable(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t pos = 0; pos < value.size();) {
    std::size_t len = 0;
    const char32_t c = utf8::decode(value, pos, len);
    // decode returns the replacement character for invalid bytes. A real U+FFFD is encoded as EF
    // BF BD, so comparing the raw bytes tells the two apart. Invalid bytes print one escape per
    // byte, e.g. a lone 0xff gives "\xff".
    const bool invalid = c == utf8::replacement && value.substr(pos, len) != "\xEF\xBF\xBD";
    if (invalid) {
      for (std::size_t i = 0; i < len; ++i) out += hex("\\x%02x", static_cast<unsigned char>(value[pos + i]));
    } else if (const char* escape = short_escape(c)) {
      out += escape;
    } else if (is_control(c) || is_bidi_control(c)) {
      out += c < 0x100 ? hex("\\x%02x", static_cast<unsigned>(c)) : hex("\\u{%x}", static_cast<unsigned>(c));
    } else {
      out.append(value.substr(pos, len));
    }
    pos += len;
  }
  return out;
}

std::string json_string(std::string_view value) {
  // lossy runs first, so the loop sees only valid UTF-8 and each invalid byte becomes U+FFFD.
  const std::string text = utf8::lossy(value);
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t len = 0;
    const char32_t c = utf8::decode(text, pos, len);
    // Only JSON escapes the double quote; printable() leaves it as it is.
    if (c == '"') {
      out += "\\\"";
    } else if (const char* escape = short_escape(c)) {
      out += escape;
    } else if (is_control(c) || is_bidi_control(c) || c == 0x2028 || c == 0x2029) {
      // Escaped even where JSON allows them raw, so that JSON shown on a
      // terminal cannot drive it either.
      out += hex("\\u%04x", static_cast<unsigned>(c));
    } else {
      out.append(text, pos, len);
    }
    pos += len;
  }
  return out + "\"";
}

std::size_t columns(std::string_view printable_text) {
  std::size_t n = 0;
  for (const char ch : printable_text) {
    // Counts every byte that is not a continuation byte (10xxxxxx), i.e. one per code point: "é",
    // two bytes, counts as 1.
    if ((static_cast<unsigned char>(ch) & 0xc0) != 0x80) ++n;
  }
  return n;
}

}  // namespace orvex::diagnose
