#include "main/args.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <utility>

#include "metrics/endpoint.h"
#include "mounter/limits.h"
#include "util/options.h"
#include "util/utf8.h"

namespace orvex {
namespace {

using options::Spec;

// Each option is also read from its variable; --help lists them in this order.
constexpr Spec option_specs[] = {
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
    {"--metrics-address", "METRICS_ADDRESS", "ORVEX_METRICS_ADDRESS", nullptr,
     "Serve Prometheus metrics at http://<host>:<port>/metrics (an IPv4 address or host name, and a port); "
     "unset or empty: no metrics"},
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
    {"--harden-units", "HARDEN_UNITS", "ORVEX_HARDEN_UNITS", "false",
     "Confine each mount program's unit with systemd: no new privileges, no capability but CAP_SYS_ADMIN, a "
     "system-call filter that answers EPERM, internet and local sockets only, no new namespaces, no setuid files, "
     "no clock changes, no device but /dev/fuse. A PersistentVolume's hardenUnit overrides it"},
};
constexpr std::size_t option_count = std::size(option_specs);
constexpr std::size_t endpoint = options::index_of(option_specs, "--endpoint");
constexpr std::size_t node_id = options::index_of(option_specs, "--node-id");
constexpr std::size_t driver_name = options::index_of(option_specs, "--driver-name");
constexpr std::size_t orvex_path = options::index_of(option_specs, "--orvex-path");
constexpr std::size_t use_nsenter = options::index_of(option_specs, "--use-nsenter");
constexpr std::size_t probe_timeout = options::index_of(option_specs, "--probe-timeout");
constexpr std::size_t metrics_address = options::index_of(option_specs, "--metrics-address");
constexpr std::size_t harden_units = options::index_of(option_specs, "--harden-units");
// The options that take true or false.
constexpr std::array<std::size_t, 2> boolean_options = {use_nsenter, harden_units};

// The options that bound every mount's unit, and the grammar each follows.
constexpr std::array<std::pair<std::size_t, mounter::Bound>, 5> bound_options = {{
    {options::index_of(option_specs, "--memory-max"), mounter::Bound::memory_max},
    {options::index_of(option_specs, "--memory-high"), mounter::Bound::memory_high},
    {options::index_of(option_specs, "--cpu-quota"), mounter::Bound::cpu_quota},
    {options::index_of(option_specs, "--tasks-max"), mounter::Bound::tasks_max},
    {options::index_of(option_specs, "--slice"), mounter::Bound::slice},
}};

std::string usage_line(const std::string& program) {
  return options::usage_line(program, options::with_value_name(option_specs[node_id]));
}

ParseExit usage_error(const std::string& program, std::string_view message) {
  return options::usage_error(usage_line(program), message);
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
  return "Orvex CSI node driver\n\n" + usage_line(program) + options::options_section(option_specs);
}

}  // namespace

std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& argv) {
  const std::string program = options::program_name(argv, "orvex-csi-driver");

  // Each option's value goes to the parser as an argument of its own, so
  // that "--opt=" keeps its empty value and a value is never taken from an
  // argument that is itself an option. Only the path may be any bytes.
  std::vector<std::string> split;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    const Spec* spec = nullptr;
    for (const Spec& candidate : option_specs) {
      const std::string_view name = candidate.name;
      if (arg == name || (arg.starts_with(name) && arg[name.size()] == '=')) spec = &candidate;
    }
    std::optional<std::string> value;
    if (spec == nullptr) {
      split.push_back(arg);
      if (!utf8::valid(arg)) return usage_error(program, options::invalid_utf8_arguments);
      continue;
    }
    if (arg.size() > std::string_view(spec->name).size()) {
      value = arg.substr(std::string_view(spec->name).size() + 1);
    } else if (i + 1 == argv.size() || (argv[i + 1].size() > 1 && argv[i + 1][0] == '-')) {
      return usage_error(program, options::value_required(*spec));
    } else {
      value = argv[++i];
    }
    if (spec != &option_specs[orvex_path] && !utf8::valid(*value))
      return usage_error(program, options::invalid_utf8_arguments);
    split.push_back(spec->name);
    split.push_back(std::move(*value));
  }

  // An argument that is neither an option with its value nor the bare help
  // flag is a usage error, whether or not help was asked for as well: "-hx",
  // "--help=x" and "x -h" are mistakes, not requests for help.
  for (std::size_t i = 0; i < split.size(); ++i) {
    const std::string& arg = split[i];
    if (std::any_of(std::begin(option_specs), std::end(option_specs),
                    [&arg](const Spec& spec) { return arg == spec.name; })) {
      ++i;  // its value, already split off
      continue;
    }
    if (arg != "-h" && arg != "--help") return usage_error(program, "unexpected argument '" + arg + "' found");
  }

  CLI::App app{"Orvex CSI node driver", program};
  app.set_help_flag("-h,--help");
  // Unknown arguments are reported by us, with the first one named.
  app.allow_extras();
  std::array<CLI::Option*, option_count> cli_options{};
  // The boolean option that CLI11 refused first, and its value.
  std::optional<std::pair<std::size_t, std::string>> rejected_bool;
  for (std::size_t i = 0; i < option_count; ++i) {
    const Spec& spec = option_specs[i];
    cli_options[i] =
        app.add_option(spec.name, spec.help)->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  }
  for (const std::size_t index : boolean_options) {
    cli_options[index]->check(CLI::Validator(
        [&rejected_bool, index](std::string& value) -> std::string {
          if (value == "true" || value == "false") return "";
          if (!rejected_bool) rejected_bool.emplace(index, value);
          return "not a boolean";
        },
        "BOOL"));
  }

  // The parser takes the arguments last first.
  std::vector<std::string> reversed(split.rbegin(), split.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return ParseExit{0, help_text(program), ""};
  } catch (const CLI::ValidationError&) {
    const auto [index, value] = rejected_bool.value_or(std::pair<std::size_t, std::string>(use_nsenter, ""));
    return usage_error(program, options::not_a_boolean(option_specs[index], value));
  } catch (const CLI::ParseError& e) {
    return usage_error(program, e.what());
  }

  if (!app.remaining().empty()) {
    return usage_error(program, "unexpected argument '" + app.remaining().front() + "' found");
  }

  std::array<std::optional<std::string>, option_count> values;
  for (std::size_t i = 0; i < option_count; ++i) {
    const Spec& spec = option_specs[i];
    const auto& results = cli_options[i]->results();
    if (results.size() > 1) {
      return usage_error(program,
                         "the argument '" + options::with_value_name(spec) + "' cannot be used multiple times");
    }
    if (!results.empty()) {
      values[i] = results.front();
      continue;
    }
    // Read here rather than by the parser, which skips variables that are set
    // but empty: an empty value is still a value, checked like one given on
    // the command line.
    if (const char* env = std::getenv(spec.env)) {
      if (i != orvex_path && !utf8::valid(env)) return usage_error(program, options::invalid_utf8_arguments);
      values[i] = env;
    } else if (spec.default_value) {
      values[i] = spec.default_value;
    }
  }
  if (!values[node_id]) {
    return usage_error(program, "the following required arguments were not provided:\n  " +
                                    options::with_value_name(option_specs[node_id]));
  }
  if (values[orvex_path]->empty()) {
    return usage_error(program, options::value_required(option_specs[orvex_path]));
  }
  for (const std::size_t index : boolean_options) {
    if (*values[index] != "true" && *values[index] != "false") {
      return usage_error(program, options::not_a_boolean(option_specs[index], *values[index]));
    }
  }
  const auto probe = parse_duration(*values[probe_timeout]);
  if (!probe) {
    return usage_error(program, options::invalid_value(option_specs[probe_timeout], *values[probe_timeout],
                                                       "a duration above 0 in ms, s or m, such as 10s"));
  }
  const std::string metrics = values[metrics_address].value_or("");
  if (!metrics.empty() && !metrics::is_listen_address(metrics)) {
    return usage_error(program, options::invalid_value(option_specs[metrics_address], metrics,
                                                       "an IPv4 address or host name and a port, such as 0.0.0.0:9810"));
  }
  Args args;
  for (const auto& [index, bound] : bound_options) {
    if (!values[index]) continue;
    if (!mounter::accepted(bound, *values[index])) {
      return usage_error(program, options::invalid_value(option_specs[index], *values[index], mounter::grammar(bound)));
    }
    mounter::member(args.unit_limits, bound) = *values[index];
  }
  args.endpoint = *values[endpoint];
  args.node_id = *values[node_id];
  args.driver_name = *values[driver_name];
  args.orvex_path = *values[orvex_path];
  args.use_nsenter = *values[use_nsenter] == "true";
  args.harden_units = *values[harden_units] == "true";
  args.probe_timeout = *probe;
  args.metrics_address = metrics;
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
