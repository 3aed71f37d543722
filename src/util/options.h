// The options table, --help and usage errors of both programs: the texts are
// ours, in the layout operators read and the tests check byte for byte,
// rendered here from each program's table.
#pragma once

#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::options {

// An option that takes a value, also readable from an environment variable.
struct Spec {
  const char* name;        // long option, "--name"
  const char* value_name;  // shown as <VALUE_NAME>
  const char* env;
  const char* default_value;  // nullptr: none
  const char* help;
};

// A flag without a value, listed after the options that take one.
struct Flag {
  const char* name;
  const char* help;
};

// The row of `name` in `specs`; a name not in the table fails to compile
// where the row is looked up in a constant expression.
constexpr std::size_t index_of(std::span<const Spec> specs, std::string_view name) {
  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (specs[i].name == name) return i;
  }
  throw std::logic_error("no such option");
}

// What parsing ends in when it gives no configuration: help (status 0, on
// standard output) or a usage error (status 2, on standard error).
struct Exit {
  int status = 0;
  std::string out;
  std::string err;
};

inline constexpr int usage_status = 2;

// "--name <VALUE_NAME>"
std::string with_value_name(const Spec& spec);

// argv[0] without its directory; `fallback` when there is none.
std::string program_name(const std::vector<std::string>& argv, std::string_view fallback);

// "Usage: <program> [OPTIONS] <operands>\n"
std::string usage_line(std::string_view program, std::string_view operands);

// The message, then the usage line and the hint, on standard error.
Exit usage_error(std::string_view usage_line, std::string_view message);

// The usage errors both programs give in the same words.
inline constexpr std::string_view invalid_utf8_arguments = "invalid UTF-8 was detected in one or more arguments";
std::string value_required(const Spec& spec);
// "invalid value '<value>' for '--name <VALUE_NAME>'", then `expected` in
// brackets on a line of its own.
std::string invalid_value(const Spec& spec, std::string_view value, std::string_view expected);
std::string not_a_boolean(const Spec& spec, std::string_view value);

// "\nOptions:\n", each spec with its variable's current value and its
// default, then the flags and -h, --help.
std::string options_section(std::span<const Spec> specs, std::span<const Flag> flags = {});

}  // namespace orvex::options
