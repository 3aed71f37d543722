// Prints the grammar of every driver variable that has one, as patterns
// (util/pattern.h), in JSON: {"<variable>": ["<pattern>", ...], ...}. The
// chart's check holds values.schema.json to it, so the schema says what the
// driver's own checks say.
#include <cstdio>
#include <string>
#include <string_view>

#include "log/log.h"
#include "main/args.h"

namespace {

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string json_list(const orvex::pattern::Patterns& patterns) {
  std::string out = "[";
  for (std::size_t i = 0; i < patterns.size(); ++i) out += (i ? ", " : "") + json_string(patterns[i]);
  return out + "]";
}

}  // namespace

int main() {
  std::string out = "{\n  \"ORVEX_LOG\": " + json_list(orvex::log::filter_patterns());
  for (const auto& grammar : orvex::option_grammars()) {
    out += ",\n  " + json_string(grammar.option.env) + ": " + json_list(grammar.patterns);
  }
  out += "\n}\n";
  std::fputs(out.c_str(), stdout);
  return 0;
}
