// The one option engine of both programs: each program's table of options
// (each also readable from an environment variable), its flags and its
// operands, read from argv and the environment; --help and the usage errors
// in the words operators read and the tests check byte for byte. The engine
// checks what every program checks alike (unknown arguments, missing and
// repeated values, UTF-8, booleans, paths); each program then checks the
// values only it knows the meaning of, with usage_error.
#pragma once

#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvex::options {

// What a value must be, from the command line and the variable alike.
enum class Kind {
  text,       // UTF-8, the empty text included
  boolean,    // "true" or "false", in lower case
  host_path,  // anything but the empty text: a path on the host may hold any bytes
  directory,  // an absolute path in UTF-8
};

// An option that takes a value, also readable from an environment variable.
struct Spec {
  const char* name;        // long option, "--name"
  const char* value_name;  // shown as <VALUE_NAME>
  const char* env;
  const char* default_value;  // nullptr: none
  const char* help;
  Kind kind = Kind::text;
  // Without a value from the command line, the variable or a default, a
  // usage error; named in the usage line.
  bool required = false;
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

constexpr std::size_t index_of(std::span<const Flag> flags, std::string_view name) {
  for (std::size_t i = 0; i < flags.size(); ++i) {
    if (flags[i].name == name) return i;
  }
  throw std::logic_error("no such flag");
}

// What parsing ends in when it gives no configuration: help (status 0, on
// standard output) or a usage error (status 2, on standard error).
struct Exit {
  int status = 0;
  std::string out;
  std::string err;
};

inline constexpr int usage_status = 2;

// A program's command line.
struct CommandLine {
  const char* program;  // the name when argv has none
  std::span<const Spec> specs;
  std::span<const Flag> flags = {};
  // How many arguments that are neither an option nor a flag it takes, and
  // how the usage line shows them ("<COMMAND>"); past them, an argument is
  // unexpected.
  std::size_t operands = 0;
  const char* operands_name = "";
  // The help text that follows the usage line.
  std::string (*help)(std::string_view usage_line) = nullptr;
};

// A command line read: each option's value (the command line's, else the
// variable's, else the default; nullopt: none), in the order of the table;
// whether each flag was given; the operands in order.
struct Parsed {
  std::string program;  // as invoked, for the program's own usage errors
  std::vector<std::optional<std::string>> values;
  std::vector<bool> flags;
  std::vector<std::string> operands;
};

// Reads the environment with getenv. An option's value is what follows its
// '=' (so "--opt=" is an empty value), or else the next argument unless that
// looks like an option ("-" alone is a value). An unknown argument or a
// value that is no boolean is refused whether or not help was asked for as
// well: "-hx", "--help=x", "x -h" and "--use-nsenter=1 -h" are mistakes, not
// requests for help.
std::variant<Parsed, Exit> parse(const std::vector<std::string>& argv, const CommandLine& line);

// "Usage: <program> [OPTIONS] <the required options and the operands>\n"
std::string usage_line(const CommandLine& line, std::string_view program);

// The message, then the usage line and the hint, on standard error.
Exit usage_error(const CommandLine& line, std::string_view program, std::string_view message);

// "--name <VALUE_NAME>"
std::string with_value_name(const Spec& spec);

// The usage errors both programs give in the same words.
inline constexpr std::string_view invalid_utf8_arguments = "invalid UTF-8 was detected in one or more arguments";
std::string required_not_provided(std::string_view what);
std::string unexpected_argument(std::string_view argument);
// "invalid value '<value>' for '--name <VALUE_NAME>'", then `expected` in
// brackets on a line of its own.
std::string invalid_value(const Spec& spec, std::string_view value, std::string_view expected);

// "\nOptions:\n", each spec with its variable's current value and its
// default, then the flags and -h, --help.
std::string options_section(std::span<const Spec> specs, std::span<const Flag> flags = {});

}  // namespace orvex::options
