/*
 * Reads argv against a CommandLine table in two stages. scan makes one pass that records every
 * value given per option, the flags, the operands, help, the first refused argument and the first
 * bad boolean; it returns at once only for a missing value or invalid UTF-8. parse then reports
 * those findings in a fixed order and fills each option from the command line, else its variable,
 * else its default. It checks required options before any value's kind. The remaining functions
 * build the usage, error and help texts in fixed words.
 */
#include "util/options.h"

#include <cstdlib>

#include "util/utf8.h"

namespace orvex::options {
namespace {

// What one pass over the arguments found, before any variable is read.
struct Scan {
  // Indexed like line.specs. Every value is kept, so parse can refuse a repeated option instead of
  // one value silently replacing another.
  std::vector<std::vector<std::string>> given;  // per option, every value given
  std::vector<bool> flags;
  std::vector<std::string> operands;
  bool help = false;
  std::optional<std::string> unexpected;  // the first argument refused
  // The first value of a boolean option that is neither true nor false.
  std::optional<std::pair<std::size_t, std::string>> rejected_bool;
};

bool looks_like_option(std::string_view arg) { return arg.size() > 1 && arg.front() == '-'; }

bool is_boolean(std::string_view value) { return value == "true" || value == "false"; }

std::string program_name(const std::vector<std::string>& argv, std::string_view fallback) {
  if (argv.empty()) return std::string(fallback);
  const std::string& first = argv.front();
  const auto slash = first.rfind('/');
  return slash == std::string::npos ? first : first.substr(slash + 1);
}

std::string value_required(const Spec& spec) {
  return "a value is required for '" + with_value_name(spec) + "' but none was supplied";
}

std::string not_a_boolean(const Spec& spec, std::string_view value) {
  return invalid_value(spec, value, "possible values: true, false");
}

// The option whose name `arg` is, alone or before '='.
const Spec* spec_named(std::span<const Spec> specs, std::string_view arg) {
  for (const Spec& spec : specs) {
    const std::string_view name = spec.name;
    // A name matches alone or followed directly by '=', so "--name=x" finds "--name", but a longer
    // option such as "--namex" does not.
    if (arg == name || (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=')) return &spec;
  }
  return nullptr;
}

// One pass over argv; the usage error that stops it at once, if any.
std::variant<Scan, std::string> scan(const std::vector<std::string>& argv, const CommandLine& line) {
  Scan found;
  found.given.resize(line.specs.size());
  found.flags.resize(line.flags.size());
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    const Spec* spec = spec_named(line.specs, arg);
    if (spec == nullptr) {
      // Checked before flags and operands, so a non-UTF-8 argument of any sort ends the scan with
      // the one UTF-8 message.
      if (!utf8::valid(arg)) return std::string(invalid_utf8_arguments);
      bool flag = false;
      for (std::size_t f = 0; f < line.flags.size(); ++f) {
        // The loop does not stop at the first match; a flag given twice simply stays true.
        if (arg == line.flags[f].name) found.flags[f] = flag = true;
      }
      if (flag) continue;
      if (arg == "-h" || arg == "--help") {
        found.help = true;
      } else if (!looks_like_option(arg) && found.operands.size() < line.operands) {
        found.operands.push_back(arg);
      } else if (!found.unexpected) {
        found.unexpected = arg;
      }
      continue;
    }
    const std::string_view name = spec->name;
    std::string value;
    // Longer than the name means '=' follows it, as spec_named requires, so the value is
    // everything after the '='. It may be empty.
    if (arg.size() > name.size()) {
      value = arg.substr(name.size() + 1);
    } else if (i + 1 == argv.size() || looks_like_option(argv[i + 1])) {
      return value_required(*spec);
    } else {
      value = argv[++i];
    }
    // Only host_path values may hold any bytes, so only they skip the UTF-8 check.
    if (spec->kind != Kind::host_path && !utf8::valid(value)) return std::string(invalid_utf8_arguments);
    // spec points into line.specs, so the pointer difference is its row.
    const auto index = static_cast<std::size_t>(spec - line.specs.data());
    // Only the first bad boolean is kept. It is recorded here rather than returned, so a later
    // argument can still be reported as unexpected first.
    if (spec->kind == Kind::boolean && !found.rejected_bool && !is_boolean(value)) {
      found.rejected_bool.emplace(index, value);
    }
    found.given[index].push_back(std::move(value));
  }
  return found;
}

// Why `value` is not one that `spec` takes; nullopt when it is.
std::optional<std::string> refusal(const Spec& spec, const std::string& value) {
  switch (spec.kind) {
    case Kind::text:
      break;
    case Kind::boolean:
      if (!is_boolean(value)) return not_a_boolean(spec, value);
      break;
    case Kind::host_path:
      // An empty host_path is refused as a missing value, whichever source gave it.
      if (value.empty()) return value_required(spec);
      break;
    case Kind::directory:
      if (value.empty()) return value_required(spec);
      if (!value.starts_with('/')) {
        // The hint shows the option's default when it has one, else "/".
        return invalid_value(spec, value,
                             "an absolute path, such as " + std::string(spec.default_value ? spec.default_value : "/"));
      }
      break;
  }
  return std::nullopt;
}

}  // namespace

std::variant<Parsed, Exit> parse(const std::vector<std::string>& argv, const CommandLine& line) {
  Parsed parsed;
  parsed.program = program_name(argv, line.program);
  const auto refuse = [&](std::string_view message) { return usage_error(line, parsed.program, message); };

  auto scanned = scan(argv, line);
  // Errors come in a fixed order: a scan error, then the first unexpected argument, then the first
  // bad boolean, and only then help. So "x -h" and "--flag=1 -h" are errors, not help.
  if (const auto* error = std::get_if<std::string>(&scanned)) return refuse(*error);
  Scan& found = std::get<Scan>(scanned);
  if (found.unexpected) return refuse(unexpected_argument(*found.unexpected));
  if (found.rejected_bool) {
    return refuse(not_a_boolean(line.specs[found.rejected_bool->first], found.rejected_bool->second));
  }
  // Without a help function in the table, help succeeds with empty output.
  if (found.help) return Exit{0, line.help ? line.help(usage_line(line, parsed.program)) : "", ""};

  parsed.values.resize(line.specs.size());
  for (std::size_t i = 0; i < line.specs.size(); ++i) {
    const Spec& spec = line.specs[i];
    // A repeated option is refused even when its values are the same.
    if (found.given[i].size() > 1) {
      return refuse("the argument '" + with_value_name(spec) + "' cannot be used multiple times");
    }
    if (!found.given[i].empty()) {
      parsed.values[i] = std::move(found.given[i].front());
      continue;
    }
    // An empty variable is still a value, checked like one given on the
    // command line.
    if (const char* env = std::getenv(spec.env)) {
      // A variable's value follows the same UTF-8 rule as a command-line value, with host_path
      // exempt.
      if (spec.kind != Kind::host_path && !utf8::valid(env)) return refuse(invalid_utf8_arguments);
      parsed.values[i] = env;
    } else if (spec.default_value) {
      parsed.values[i] = spec.default_value;
    }
  }
  // Required options are checked for every row before any kind check, so a missing option is
  // reported ahead of an invalid value in another row.
  for (std::size_t i = 0; i < line.specs.size(); ++i) {
    if (line.specs[i].required && !parsed.values[i]) {
      return refuse(required_not_provided(with_value_name(line.specs[i])));
    }
  }
  for (std::size_t i = 0; i < line.specs.size(); ++i) {
    if (!parsed.values[i]) continue;
    // The kind checks cover command-line, variable and default values alike. A bad command-line
    // boolean was already refused above, so here a boolean is caught only when it comes from the
    // variable or the default.
    if (auto why = refusal(line.specs[i], *parsed.values[i])) return refuse(*why);
  }
  parsed.flags = std::move(found.flags);
  parsed.operands = std::move(found.operands);
  return parsed;
}

std::string usage_line(const CommandLine& line, std::string_view program) {
  std::string text = "Usage: " + std::string(program) + " [OPTIONS]";
  for (const Spec& spec : line.specs) {
    if (spec.required) text += " " + with_value_name(spec);
  }
  // An operands_name with no characters adds nothing to the line.
  if (*line.operands_name != '\0') text += " " + std::string(line.operands_name);
  return text + "\n";
}

Exit usage_error(const CommandLine& line, std::string_view program, std::string_view message) {
  // A usage error leaves out empty and puts the whole message on err with usage_status.
  return {usage_status, "",
          "error: " + std::string(message) + "\n\n" + usage_line(line, program) +
              "\nFor more information, try '--help'.\n"};
}

std::string with_value_name(const Spec& spec) { return std::string(spec.name) + " <" + spec.value_name + ">"; }

std::string required_not_provided(std::string_view what) {
  return "the following required arguments were not provided:\n  " + std::string(what);
}

std::string unexpected_argument(std::string_view argument) {
  return "unexpected argument '" + std::string(argument) + "' found";
}

std::string invalid_value(const Spec& spec, std::string_view value, std::string_view expected) {
  return "invalid value '" + std::string(value) + "' for '" + with_value_name(spec) + "'\n  [" + std::string(expected) +
         "]";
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
