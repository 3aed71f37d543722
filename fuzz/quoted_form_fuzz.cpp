// quoted_form: valid UTF-8, nothing raw that a reader would not see (by
// ICU's own general categories and Default_Ignorable_Code_Point property, a
// second opinion on ours), bounded, and its escapes decode back to the input
// (with invalid sequences as U+FFFD), whole or, past the bound, a prefix of it
// followed by the input's size.
#include <unicode/uchar.h>

#include <string>

#include "util/quoted.h"
#include "records.h"
#include "util/utf8.h"

namespace {

using orvex::fuzz::check;
using orvex::fuzz::fail;

// The escapes quoted_form writes, undone.
std::string decode(std::string_view quoted) {
  check(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"', "not in double quotes");
  quoted = quoted.substr(1, quoted.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    const char c = quoted[i];
    if (c == '"') fail("an unescaped quote inside");
    if (c != '\\') {
      out += c;
      continue;
    }
    check(++i < quoted.size(), "a lone backslash at the end");
    switch (quoted[i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case '0': out += '\0'; break;
      case 'u': {
        const std::size_t close = quoted.find('}', i);
        check(i + 2 < quoted.size() && quoted[i + 1] == '{' && close != std::string_view::npos, "a broken \\u{}");
        const std::string hex(quoted.substr(i + 2, close - i - 2));
        check(!hex.empty() && hex.size() <= 6 && hex.find_first_not_of("0123456789abcdef") == std::string::npos,
              "a \\u{} without lower-case hex digits");
        orvex::utf8::append(out, static_cast<char32_t>(std::stoul(hex, nullptr, 16)));
        i = close;
        break;
      }
      default:
        fail("an unknown escape");
    }
  }
  return out;
}

}  // namespace

bool visible(char32_t c) {
  if (c == ' ') return true;
  const auto cp = static_cast<UChar32>(c);
  switch (u_charType(cp)) {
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
      return !u_hasBinaryProperty(cp, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the bound, so that cuts are met at small sizes too.
  const std::size_t bound = data[0] % 2 == 0 ? orvex::quoted_bound : data[0] % 16;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string quoted = orvex::quoted_form(text, bound);
  check(orvex::utf8::valid(quoted), "invalid UTF-8");
  std::string_view body = quoted;
  const std::string suffix = "\u2026 (" + std::to_string(text.size()) + " bytes)";
  const bool cut = body.ends_with(suffix);
  if (cut) body.remove_suffix(suffix.size());
  check(cut == (text.size() > bound), cut ? "cut within the bound" : "not cut past the bound");
  // Each character becomes at most 10 bytes (\u{10ffff}).
  check(body.size() <= 2 + 10 * std::min(text.size(), bound), "longer than the bound allows");
  for (std::size_t pos = 0; pos < body.size();) {
    std::size_t len = 0;
    const char32_t c = orvex::utf8::decode(body, pos, len);
    check(visible(c), "a character shown raw that a reader would not see");
    pos += len;
  }
  const std::string decoded = decode(body);
  const std::string whole = orvex::utf8::lossy(text);
  if (cut) {
    check(whole.starts_with(decoded), "the escapes do not give a prefix of the input back");
  } else {
    check(decoded == whole, "the escapes do not give the input back");
  }
  return 0;
}
