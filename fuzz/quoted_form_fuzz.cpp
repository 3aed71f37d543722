// quoted_form: valid UTF-8, no raw control character, and its escapes decode
// back to the input (with invalid sequences as U+FFFD).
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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string quoted = orvex::quoted_form(text);
  check(orvex::utf8::valid(quoted), "invalid UTF-8");
  for (std::size_t pos = 0; pos < quoted.size();) {
    std::size_t len = 0;
    const char32_t c = orvex::utf8::decode(quoted, pos, len);
    check(c >= 0x20 && c != 0x7f && !(c >= 0x80 && c <= 0x9f), "a raw control character");
    pos += len;
  }
  check(decode(quoted) == orvex::utf8::lossy(text), "the escapes do not give the input back");
  return 0;
}
