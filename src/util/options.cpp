#include "util/options.h"

#include <cstdlib>

namespace orvex::options {

std::string with_value_name(const Spec& spec) { return std::string(spec.name) + " <" + spec.value_name + ">"; }

std::string program_name(const std::vector<std::string>& argv, std::string_view fallback) {
  if (argv.empty()) return std::string(fallback);
  const std::string& first = argv.front();
  const auto slash = first.rfind('/');
  return slash == std::string::npos ? first : first.substr(slash + 1);
}

std::string usage_line(std::string_view program, std::string_view operands) {
  return "Usage: " + std::string(program) + " [OPTIONS] " + std::string(operands) + "\n";
}

Exit usage_error(std::string_view usage_line, std::string_view message) {
  return {
      usage_status, "",
      "error: " + std::string(message) + "\n\n" + std::string(usage_line) + "\nFor more information, try '--help'.\n"};
}

std::string value_required(const Spec& spec) {
  return "a value is required for '" + with_value_name(spec) + "' but none was supplied";
}

std::string invalid_value(const Spec& spec, std::string_view value, std::string_view expected) {
  return "invalid value '" + std::string(value) + "' for '" + with_value_name(spec) + "'\n  [" + std::string(expected) +
         "]";
}

std::string not_a_boolean(const Spec& spec, std::string_view value) {
  return invalid_value(spec, value, "possible values: true, false");
}

std::string options_section(std::span<const Spec> specs, std::span<const Flag> flags) {
  std::string text = "\nOptions:\n";
  for (const Spec& spec : specs) {
    // The value in force now, so that an operator sees what a run would get.
    const char* current = std::getenv(spec.env);
    text += "      " + with_value_name(spec) + "\n          " + spec.help + "\n          [env: " + spec.env + "=" +
            (current ? current : "") + "]";
    if (spec.default_value) text += " [default: " + std::string(spec.default_value) + "]";
    text += "\n";
  }
  for (const Flag& flag : flags) text += "      " + std::string(flag.name) + "\n          " + flag.help + "\n";
  text += "  -h, --help\n          Print help\n";
  return text;
}

}  // namespace orvex::options
