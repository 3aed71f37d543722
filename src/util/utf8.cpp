/*
 * Decodes and re-encodes UTF-8 by hand. decode reads one scalar value, or one invalid unit, at a
 * position. valid, lossy and trim each walk the text by calling decode repeatedly and moving ahead
 * by the length it reports. append encodes a scalar value back into bytes. is_white_space is a
 * fixed table that trim checks at both ends.
 */
#include "util/utf8.h"

namespace orvex::utf8 {

// Callers must pass pos below bytes.size(), because the first byte is read unchecked. The lead
// bytes C0, C1 and F5 to FF, and any lone continuation byte, fall to the final else as a one-byte
// error.
char32_t decode(std::string_view bytes, std::size_t pos, std::size_t& len) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  std::size_t need = 0;
  char32_t value = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    len = 1;
    return replacement;
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (pos + i >= bytes.size()) break;
    const unsigned char b = byte(pos + i);
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) break;
    value = (value << 6) | (b & 0x3F);
  }
  // On failure, len counts the lead byte plus the continuation bytes accepted so far. For E2 82 at
  // the end of input, i stops at 2, so one U+FFFD covers both bytes. For E0 80, the 80 is below
  // the A0 floor, so len is 1.
  if (i <= need) {
    len = i;
    return replacement;
  }
  len = need + 1;
  return value;
}

bool valid(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    std::size_t len = 0;
    // A U+FFFD that really is in the text decodes to the same value with length 3. So only that
    // exact byte triple counts as valid.
    if (decode(bytes, pos, len) == replacement && !(len == 3 && bytes.substr(pos, 3) == "\xEF\xBF\xBD")) {
      return false;
    }
    pos += len;
  }
  return true;
}

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    std::size_t len = 0;
    const char32_t c = decode(bytes, pos, len);
    // Valid sequences keep their original bytes, while each invalid unit becomes the three bytes
    // EF BF BD.
    if (c == replacement) {
      append(out, replacement);
    } else {
      out.append(bytes.substr(pos, len));
    }
    pos += len;
  }
  return out;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 0;
    if (!is_white_space(decode(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last scalar value.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    std::size_t len = 0;
    const char32_t c = decode(text, start, len);
    // The step back stops at begin or after three continuation bytes. If the bytes from there do
    // not decode to exactly one sequence ending at end, trimming stops. For a trailing U+3000 (E3
    // 80 80), start lands on E3 and end moves back three bytes.
    if (start + len != end || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace orvex::utf8
