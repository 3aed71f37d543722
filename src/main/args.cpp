#include "main/args.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "mounter/limits.h"
#include "util/utf8.h"

namespace orvex {
namespace {

struct OptionSpec {
  const char* name;        // long option
  const char* value_name;  // shown as <VALUE_NAME>
  const char* env;
  const char* default_value;  // nullptr: none (required)
  const char* help;
};

constexpr std::array<OptionSpec, 11> option_specs = {{
    {"--endpoint", "ENDPOINT", "CSI_ENDPOINT", "unix:///csi/csi.sock",
     "CSI gRPC endpoint. Only unix:// (Unix domain socket) is supported"},
    {"--node-id", "NODE_ID", "CSI_NODE_ID", nullptr, "Kubernetes node name this driver instance runs on"},
    {"--driver-name", "DRIVER_NAME", "CSI_DRIVER_NAME", default_driver_name,
     "CSI driver name. Must match the CSIDriver object and the registrar"},
    {"--orvex-path", "ORVEX_PATH", "ORVEX_HOST_PATH", "/opt/orvex/bin/orvex",
     "Path to the orvex binary on the host (made available by the init container)"},
    {"--use-nsenter", "USE_NSENTER", "ORVEX_USE_NSENTER", "true",
     "Enter the host namespaces (PID 1) via nsenter before launching the transient systemd unit, so the "
     "mount lands on the host and survives driver-pod restarts"},
    {"--probe-timeout", "PROBE_TIMEOUT", "ORVEX_PROBE_TIMEOUT", "10s",
     "How long a mount may take to answer a stat of its root before it counts as hung: its program is killed and "
     "the mount replaced on the next publish (ms, s or m)"},
    {"--memory-max", "MEMORY_MAX", "ORVEX_MEMORY_MAX", nullptr,
     "Memory limit of each mount program's unit (systemd MemoryMax=), beyond which the program is killed: a size "
     "with K, M, G or T, a percentage of the node's memory, or infinity. A PersistentVolume's memoryMax overrides "
     "it. Unset: no limit"},
    {"--memory-high", "MEMORY_HIGH", "ORVEX_MEMORY_HIGH", nullptr,
     "Memory pressure point of each mount program's unit (systemd MemoryHigh=), beyond which its memory is "
     "reclaimed and it is slowed down; same forms as --memory-max. A PersistentVolume's memoryHigh overrides it"},
    {"--cpu-quota", "CPU_QUOTA", "ORVEX_CPU_QUOTA", nullptr,
     "CPU time of each mount program's unit (systemd CPUQuota=), a percentage of one CPU such as 50% or 200%. A "
     "PersistentVolume's cpuQuota overrides it"},
    {"--tasks-max", "TASKS_MAX", "ORVEX_TASKS_MAX", nullptr,
     "Processes and threads of each mount program's unit (systemd TasksMax=), a number or infinity. A "
     "PersistentVolume's tasksMax overrides it"},
    {"--slice", "SLICE", "ORVEX_SLICE", nullptr,
     "The slice that holds every mount program's unit (systemd-run --slice=), such as orvex.slice, to bound all "
     "mounts of the node together. Unset: system.slice"},
}};
enum OptionIndex {
  endpoint,
  node_id,
  driver_name,
  orvex_path,
  use_nsenter,
  probe_timeout,
  memory_max,
  memory_high,
  cpu_quota,
  tasks_max,
  slice
};

// The options that bound every mount's unit, and the grammar each follows.
constexpr std::array<std::pair<OptionIndex, mounter::Bound>, 5> bound_options = {{
    {memory_max, mounter::Bound::memory_max},
    {memory_high, mounter::Bound::memory_high},
    {cpu_quota, mounter::Bound::cpu_quota},
    {tasks_max, mounter::Bound::tasks_max},
    {slice, mounter::Bound::slice},
}};

std::string with_value_name(const OptionSpec& spec) { return std::string(spec.name) + " <" + spec.value_name + ">"; }

std::string usage_line(const std::string& program) {
  return "Usage: " + program + " [OPTIONS] " + with_value_name(option_specs[node_id]) + "\n";
}

ParseExit usage_error(const std::string& program, const std::string& message) {
  return {2, "", "error: " + message + "\n\n" + usage_line(program) + "\nFor more information, try '--help'.\n"};
}

ParseExit value_required(const std::string& program, const OptionSpec& spec) {
  return usage_error(program, "a value is required for '" + with_value_name(spec) + "' but none was supplied");
}

ParseExit not_a_boolean(const std::string& program, const std::string& value) {
  return usage_error(program, "invalid value '" + value + "' for '" + with_value_name(option_specs[use_nsenter]) +
                                  "'\n  [possible values: true, false]");
}

ParseExit invalid_value(const std::string& program, const OptionSpec& spec, const std::string& value,
                        const std::string& expected) {
  return usage_error(program, "invalid value '" + value + "' for '" + with_value_name(spec) + "'\n  [" + expected + "]");
}

// "500ms", "10s", "2m": a whole number above 0 and its unit, nothing else.
std::optional<std::chrono::nanoseconds> parse_duration(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || digits > 9) return std::nullopt;
  const long long count = std::stoll(std::string(text.substr(0, digits)));
  const std::string_view unit = text.substr(digits);
  std::chrono::nanoseconds duration;
  if (unit == "ms") {
    duration = std::chrono::milliseconds(count);
  } else if (unit == "s") {
    duration = std::chrono::seconds(count);
  } else if (unit == "m") {
    duration = std::chrono::minutes(count);
  } else {
    return std::nullopt;
  }
  if (duration.count() <= 0) return std::nullopt;
  return duration;
}

std::string help_text(const std::string& program) {
  std::string text = "Orvex CSI node driver\n\n" + usage_line(program) + "\nOptions:\n";
  for (const OptionSpec& spec : option_specs) {
    const char* current = std::getenv(spec.env);
    text += "      " + with_value_name(spec) + "\n          " + spec.help + "\n          [env: " + spec.env + "=" +
            (current ? current : "") + "]";
    if (spec.default_value) text += " [default: " + std::string(spec.default_value) + "]";
    text += "\n";
  }
  text += "  -h, --help\n          Print help\n";
  return text;
}

std::string program_name(const std::vector<std::string>& argv) {
  if (argv.empty()) return "orvex-csi-driver";
  const std::string& first = argv.front();
  const auto slash = first.rfind('/');
  return slash == std::string::npos ? first : first.substr(slash + 1);
}

}  // namespace

std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& argv) {
  const std::string program = program_name(argv);
  const std::string invalid_utf8 = "invalid UTF-8 was detected in one or more arguments";

  // Each option's value goes to the parser as an argument of its own, so
  // that "--opt=" keeps its empty value and a value is never taken from an
  // argument that is itself an option. Only the path may be any bytes.
  std::vector<std::string> split;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    const OptionSpec* spec = nullptr;
    for (const OptionSpec& candidate : option_specs) {
      const std::string_view name = candidate.name;
      if (arg == name || (arg.starts_with(name) && arg[name.size()] == '=')) spec = &candidate;
    }
    std::optional<std::string> value;
    if (spec == nullptr) {
      split.push_back(arg);
      if (!utf8::valid(arg)) return usage_error(program, invalid_utf8);
      continue;
    }
    if (arg.size() > std::string_view(spec->name).size()) {
      value = arg.substr(std::string_view(spec->name).size() + 1);
    } else if (i + 1 == argv.size() || (argv[i + 1].size() > 1 && argv[i + 1][0] == '-')) {
      return value_required(program, *spec);
    } else {
      value = argv[++i];
    }
    if (spec != &option_specs[orvex_path] && !utf8::valid(*value)) return usage_error(program, invalid_utf8);
    split.push_back(spec->name);
    split.push_back(std::move(*value));
  }

  // An argument that is neither an option with its value nor the bare help
  // flag is a usage error, whether or not help was asked for as well: "-hx",
  // "--help=x" and "x -h" are mistakes, not requests for help.
  for (std::size_t i = 0; i < split.size(); ++i) {
    const std::string& arg = split[i];
    if (std::any_of(option_specs.begin(), option_specs.end(),
                    [&arg](const OptionSpec& spec) { return arg == spec.name; })) {
      ++i;  // its value, already split off
      continue;
    }
    if (arg != "-h" && arg != "--help") return usage_error(program, "unexpected argument '" + arg + "' found");
  }

  CLI::App app{"Orvex CSI node driver", program};
  app.set_help_flag("-h,--help");
  // Unknown arguments are reported by us, with the first one named.
  app.allow_extras();
  std::array<CLI::Option*, option_specs.size()> options{};
  std::optional<std::string> rejected_bool;
  for (std::size_t i = 0; i < option_specs.size(); ++i) {
    const OptionSpec& spec = option_specs[i];
    options[i] =
        app.add_option(spec.name, spec.help)->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  }
  options[use_nsenter]->check(CLI::Validator(
      [&rejected_bool](std::string& value) -> std::string {
        if (value == "true" || value == "false") return "";
        rejected_bool = value;
        return "not a boolean";
      },
      "BOOL"));

  // The parser takes the arguments last first.
  std::vector<std::string> reversed(split.rbegin(), split.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return ParseExit{0, help_text(program), ""};
  } catch (const CLI::ValidationError&) {
    return not_a_boolean(program, rejected_bool.value_or(""));
  } catch (const CLI::ParseError& e) {
    return usage_error(program, e.what());
  }

  if (!app.remaining().empty()) {
    return usage_error(program, "unexpected argument '" + app.remaining().front() + "' found");
  }

  std::array<std::optional<std::string>, option_specs.size()> values;
  for (std::size_t i = 0; i < option_specs.size(); ++i) {
    const OptionSpec& spec = option_specs[i];
    const auto& results = options[i]->results();
    if (results.size() > 1) {
      return usage_error(program, "the argument '" + with_value_name(spec) + "' cannot be used multiple times");
    }
    if (!results.empty()) {
      values[i] = results.front();
      continue;
    }
    // Read here rather than by the parser, which skips variables that are set
    // but empty: an empty value is still a value, checked like one given on
    // the command line.
    if (const char* env = std::getenv(spec.env)) {
      if (i != orvex_path && !utf8::valid(env)) return usage_error(program, invalid_utf8);
      values[i] = env;
    } else if (spec.default_value) {
      values[i] = spec.default_value;
    }
  }
  if (!values[node_id]) {
    return usage_error(
        program, "the following required arguments were not provided:\n  " + with_value_name(option_specs[node_id]));
  }
  if (values[orvex_path]->empty()) {
    return value_required(program, option_specs[orvex_path]);
  }
  if (*values[use_nsenter] != "true" && *values[use_nsenter] != "false") {
    return not_a_boolean(program, *values[use_nsenter]);
  }
  const auto probe = parse_duration(*values[probe_timeout]);
  if (!probe) {
    return invalid_value(program, option_specs[probe_timeout], *values[probe_timeout],
                         "a duration above 0 in ms, s or m, such as 10s");
  }
  Args args;
  for (const auto& [index, bound] : bound_options) {
    if (!values[index]) continue;
    if (!mounter::accepted(bound, *values[index])) {
      return invalid_value(program, option_specs[index], *values[index], std::string(mounter::grammar(bound)));
    }
    mounter::member(args.unit_limits, bound) = *values[index];
  }
  args.endpoint = *values[endpoint];
  args.node_id = *values[node_id];
  args.driver_name = *values[driver_name];
  args.orvex_path = *values[orvex_path];
  args.use_nsenter = *values[use_nsenter] == "true";
  args.probe_timeout = *probe;
  return args;
}

Args Args::parse(int argc, char** argv) {
  auto outcome = parse_args(std::vector<std::string>(argv, argv + argc));
  if (auto* args = std::get_if<Args>(&outcome)) return std::move(*args);
  const auto& exit = std::get<ParseExit>(outcome);
  std::fputs(exit.out.c_str(), stdout);
  std::fputs(exit.err.c_str(), stderr);
  std::fflush(stdout);
  std::exit(exit.status);
}

}  // namespace orvex
