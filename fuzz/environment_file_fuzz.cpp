// systemd::environment_file read back by a parser written from systemd.exec(5)
// (EnvironmentFile=: NAME="value" lines, in which a backslash escapes one of
// " \ ` $, a backslash before a newline joins lines, and any other backslash
// stands for itself). Every accepted value must come back byte for byte, and
// only the secret variables may be in the file.
//
// Values that systemd 252 refuses in an environment file (tried on it: a NUL,
// text that is not UTF-8 by its rules, where the noncharacters U+FDD0..U+FDEF
// and U+xFFFE/U+xFFFF count as invalid too, and more than one environment
// string holds) must be exactly those that systemd::refused_value refuses;
// every other value, control characters included, which systemd carries byte
// for byte, must come back unchanged.
//
// Input: NUL-separated records; a record's first byte picks the variable,
// the rest is its value.
#include <array>

#include "mounter/publish.h"
#include "records.h"
#include "systemd/commands.h"
#include "util/utf8.h"

namespace {

using orvex::fuzz::check;
using orvex::fuzz::fail;
namespace systemd = orvex::systemd;
namespace mounter = orvex::mounter;

bool systemd_accepts(std::string_view name, std::string_view value) {
  if (value.find('\0') != std::string_view::npos || !orvex::utf8::valid(value)) return false;
  for (std::size_t pos = 0; pos < value.size();) {
    std::size_t len = 0;
    const char32_t c = orvex::utf8::decode(value, pos, len);
    if ((c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE) return false;
    pos += len;
  }
  // NAME=value and its NUL: the kernel's limit for one environment string.
  return name.size() + 1 + value.size() + 1 <= 128 * 1024;
}

systemd::EnvEntries parse(std::string_view text) {
  systemd::EnvEntries out;
  while (!text.empty()) {
    const std::size_t eq = text.find('=');
    check(eq != std::string_view::npos, "a line without =");
    std::string name(text.substr(0, eq));
    text.remove_prefix(eq + 1);
    check(!text.empty() && text.front() == '"', "an unquoted value");
    text.remove_prefix(1);
    std::string value;
    while (true) {
      check(!text.empty(), "an unterminated value");
      const char c = text.front();
      text.remove_prefix(1);
      if (c == '"') break;
      if (c != '\\') {
        value += c;
        continue;
      }
      check(!text.empty(), "a backslash at the end");
      const char next = text.front();
      text.remove_prefix(1);
      if (next == '"' || next == '\\' || next == '`' || next == '$') {
        value += next;
      } else if (next != '\n') {
        value += '\\';
        value += next;
      }
    }
    check(!text.empty() && text.front() == '\n', "no line break after a value");
    text.remove_prefix(1);
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::array<std::string_view, 4> names = {mounter::access_key_variable, mounter::secret_key_variable,
                                                     mounter::session_token_variable, mounter::endpoint_variable};
  systemd::EnvEntries env;
  systemd::EnvEntries secrets;
  for (const std::string& record : orvex::fuzz::records(data, size)) {
    if (record.empty()) continue;
    const std::string_view name = names[static_cast<unsigned char>(record[0]) % names.size()];
    const std::string value = record.substr(1);
    const bool accepted = systemd_accepts(name, value);
    check(accepted != systemd::refused_value(name, value).has_value(),
          accepted ? "a value systemd takes is refused" : "a value systemd refuses is let through");
    if (!accepted) continue;
    env.emplace_back(name, value);
    if (mounter::is_secret(name)) secrets.emplace_back(name, value);
  }
  check(parse(systemd::environment_file(mounter::split_secrets(env).secret)) == secrets,
        "the file does not give back exactly the secrets");
  return 0;
}
