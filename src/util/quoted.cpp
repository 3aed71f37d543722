#include "util/quoted.h"

#include <unicode/uchar.h>

#include <cstdio>

#include "util/utf8.h"

namespace orvex {
namespace {

// Unicode's Default_Ignorable_Code_Point characters that are neither format
// characters nor unassigned, which the categories below already catch:
// combining grapheme joiner, Hangul fillers, inherent vowels, variation
// selectors. They render as nothing.
bool ignorable_mark_or_letter(char32_t c) {
  return c == 0x34F || c == 0x115F || c == 0x1160 || c == 0x17B4 || c == 0x17B5 || (c >= 0x180B && c <= 0x180F) ||
         c == 0x3164 || (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFFA0 || (c >= 0xE0100 && c <= 0xE01EF);
}

// What a reader sees as it is: not a control, format character, separator
// other than the space, surrogate, private-use or unassigned code point, nor
// one that renders as nothing.
bool printable(char32_t c) {
  if (c == ' ') return true;
  if (ignorable_mark_or_letter(c)) return false;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string quoted_form(std::string_view text, std::size_t bound) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t len = 0;
    const char32_t c = utf8::decode(text, pos, len);
    if (pos + len > bound) {
      out += "\"\u2026 (" + std::to_string(text.size()) + " bytes)";
      return out;
    }
    pos += len;
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (printable(c)) {
      utf8::append(out, c);  // an invalid sequence comes out as U+FFFD
    } else {
      char hex[16];
      std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(c));
      out += hex;
    }
  }
  out += '"';
  return out;
}

bool printable_text(std::string_view text) {
  if (!utf8::valid(text)) return false;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t len = 0;
    const char32_t c = utf8::decode(text, pos, len);
    if (!printable(c)) return false;
    pos += len;
  }
  return true;
}

}  // namespace orvex
