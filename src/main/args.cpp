#include "main/args.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <utility>

#include "metrics/endpoint.h"
#include "mounter/mounter.h"
#include "systemd/unit_limits.h"
#include "util/options.h"
#include "util/utf8.h"

namespace orvex {
namespace {

using options::Spec;

// A duration as --help shows a default and parse_duration reads it back: a
// whole number of the longest of m, s and ms that divides it.
struct DurationText {
  char text[24] = {};
};

constexpr DurationText duration_text(std::chrono::nanoseconds duration) {
  struct Unit {
    std::chrono::nanoseconds length;
    const char* suffix;
  };
  constexpr Unit units[] = {
      {std::chrono::minutes(1), "m"}, {std::chrono::seconds(1), "s"}, {std::chrono::milliseconds(1), "ms"}};
  for (const Unit& unit : units) {
    if (duration % unit.length != std::chrono::nanoseconds(0)) continue;
    char digits[20] = {};
    std::size_t count = 0;
    for (auto rest = duration / unit.length; rest > 0; rest /= 10) digits[count++] = static_cast<char>('0' + rest % 10);
    DurationText out;
    std::size_t at = 0;
    while (count > 0) out.text[at++] = digits[--count];
    for (const char* c = unit.suffix; *c != '\0'; ++c) out.text[at++] = *c;
    return out;
  }
  throw std::logic_error("not a whole number of milliseconds above 0");
}

constexpr DurationText probe_timeout_default = duration_text(mounter::Mounter::default_probe_timeout);
constexpr DurationText host_command_timeout_default = duration_text(mounter::Mounter::default_host_command_timeout);

// The driver's own options, before the bounds of every mount's unit.
constexpr Spec own_specs[] = {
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
    {"--probe-timeout", "PROBE_TIMEOUT", "ORVEX_PROBE_TIMEOUT", probe_timeout_default.text,
     "How long a mount may take to answer a stat of its root before it counts as hung: its program is killed and "
     "the mount replaced on the next publish (ms, s or m)"},
    {"--host-command-timeout", "HOST_COMMAND_TIMEOUT", "ORVEX_HOST_COMMAND_TIMEOUT", host_command_timeout_default.text,
     "How long a command the driver runs on the node (systemd-run, systemctl, journalctl, umount) may take: past "
     "this bound it is killed, with its whole process group (ms, s or m)"},
    {"--metrics-address", "METRICS_ADDRESS", "ORVEX_METRICS_ADDRESS", nullptr,
     "Serve Prometheus metrics at http://<host>:<port>/metrics (an IPv4 address or host name, and a port); "
     "unset or empty: no metrics"},
    {"--harden-units", "HARDEN_UNITS", "ORVEX_HARDEN_UNITS", "false",
     "Confine each mount program's unit with systemd: no new privileges, no capability but CAP_SYS_ADMIN, a "
     "system-call filter that answers EPERM, internet and local sockets only, no new namespaces, no setuid files, "
     "no clock changes, no device but /dev/fuse. A PersistentVolume's hardenUnit overrides it"},
};
// Each option is also read from its variable; --help lists them in this order.
constexpr std::size_t option_count = std::size(own_specs) + systemd::bounds.size();
constexpr std::array<Spec, option_count> option_specs = [] {
  std::array<Spec, option_count> specs{};
  std::size_t at = 0;
  for (const Spec& spec : own_specs) specs[at++] = spec;
  for (const systemd::Bound& bound : systemd::bounds) specs[at++] = bound.option;
  return specs;
}();
constexpr std::size_t first_bound = std::size(own_specs);
constexpr std::size_t endpoint = options::index_of(option_specs, "--endpoint");
constexpr std::size_t node_id = options::index_of(option_specs, "--node-id");
constexpr std::size_t driver_name = options::index_of(option_specs, "--driver-name");
constexpr std::size_t orvex_path = options::index_of(option_specs, "--orvex-path");
constexpr std::size_t use_nsenter = options::index_of(option_specs, "--use-nsenter");
constexpr std::size_t probe_timeout = options::index_of(option_specs, "--probe-timeout");
constexpr std::size_t host_command_timeout = options::index_of(option_specs, "--host-command-timeout");
constexpr std::size_t metrics_address = options::index_of(option_specs, "--metrics-address");
constexpr std::size_t harden_units = options::index_of(option_specs, "--harden-units");
// The options that take true or false.
constexpr std::array<std::size_t, 2> boolean_options = {use_nsenter, harden_units};

std::string usage_line(const std::string& program) {
  return options::usage_line(program, options::with_value_name(option_specs[node_id]));
}

ParseExit usage_error(const std::string& program, std::string_view message) {
  return options::usage_error(usage_line(program), message);
}

// "500ms", "10s", "2m": a whole number above 0 and its unit, nothing else.
// No longer than half of what the nanoseconds of the steady clock hold
// (about 146 years), so that a deadline counted from its now still fits.
constexpr std::chrono::nanoseconds longest_duration = std::chrono::nanoseconds::max() / 2;
constexpr std::size_t max_duration_digits = 9;
struct DurationUnit {
  std::string_view suffix;
  std::chrono::nanoseconds length;
};
constexpr DurationUnit duration_units[] = {
    {"ms", std::chrono::milliseconds(1)}, {"s", std::chrono::seconds(1)}, {"m", std::chrono::minutes(1)}};

std::optional<std::chrono::nanoseconds> parse_duration(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || digits > max_duration_digits) return std::nullopt;
  const std::string_view unit_text = text.substr(digits);
  const auto unit = std::find_if(std::begin(duration_units), std::end(duration_units),
                                 [unit_text](const DurationUnit& candidate) { return candidate.suffix == unit_text; });
  if (unit == std::end(duration_units)) return std::nullopt;
  std::int64_t count = 0;
  std::from_chars(text.data(), text.data() + digits, count);
  if (count == 0 || count > longest_duration / unit->length) return std::nullopt;
  return count * unit->length;
}

std::string duration_pattern() {
  std::string alternatives;
  for (const DurationUnit& unit : duration_units) {
    const auto most = static_cast<std::uint64_t>(longest_duration / unit.length);
    alternatives += (alternatives.empty() ? "" : "|") +
                    pattern::zero_padded_number(1, most, max_duration_digits) + std::string(unit.suffix);
  }
  return pattern::whole(alternatives);
}

std::string help_text(const std::string& program) {
  return "Orvex CSI node driver\n\n" + usage_line(program) + options::options_section(option_specs);
}

}  // namespace

std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& argv) {
  const std::string program = options::program_name(argv, "orvex-csi-driver");

  // One pass over the arguments. An option's value is what follows its '='
  // (so "--opt=" is an empty value), or else the next argument unless that
  // looks like an option ("-" alone is a value); either way it is taken as
  // it is. Only the path may be any bytes.
  std::array<std::vector<std::string>, option_count> given;
  bool help = false;
  std::optional<std::string> unexpected;
  // The first value of a boolean option that is neither true nor false.
  std::optional<std::pair<std::size_t, std::string>> rejected_bool;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    const auto spec = std::find_if(std::begin(option_specs), std::end(option_specs), [&arg](const Spec& candidate) {
      const std::string_view name = candidate.name;
      return arg == name || (arg.starts_with(name) && arg[name.size()] == '=');
    });
    if (spec == std::end(option_specs)) {
      if (!utf8::valid(arg)) return usage_error(program, options::invalid_utf8_arguments);
      if (arg == "-h" || arg == "--help") {
        help = true;
      } else if (!unexpected) {
        unexpected = arg;
      }
      continue;
    }
    const auto index = static_cast<std::size_t>(spec - std::begin(option_specs));
    std::string value;
    if (arg.size() > std::string_view(spec->name).size()) {
      value = arg.substr(std::string_view(spec->name).size() + 1);
    } else if (i + 1 == argv.size() || (argv[i + 1].size() > 1 && argv[i + 1][0] == '-')) {
      return usage_error(program, options::value_required(*spec));
    } else {
      value = argv[++i];
    }
    if (index != orvex_path && !utf8::valid(value)) return usage_error(program, options::invalid_utf8_arguments);
    if (std::find(boolean_options.begin(), boolean_options.end(), index) != boolean_options.end() && !rejected_bool &&
        value != "true" && value != "false") {
      rejected_bool.emplace(index, value);
    }
    given[index].push_back(std::move(value));
  }

  // An unknown argument or a value that is no boolean is refused whether or
  // not help was asked for as well: "-hx", "--help=x", "x -h" and
  // "--use-nsenter=1 -h" are mistakes, not requests for help.
  if (unexpected) return usage_error(program, "unexpected argument '" + *unexpected + "' found");
  if (rejected_bool) {
    return usage_error(program, options::not_a_boolean(option_specs[rejected_bool->first], rejected_bool->second));
  }
  if (help) return ParseExit{0, help_text(program), ""};

  std::array<std::optional<std::string>, option_count> values;
  for (std::size_t i = 0; i < option_count; ++i) {
    const Spec& spec = option_specs[i];
    if (given[i].size() > 1) {
      return usage_error(program,
                         "the argument '" + options::with_value_name(spec) + "' cannot be used multiple times");
    }
    if (!given[i].empty()) {
      values[i] = std::move(given[i].front());
      continue;
    }
    // An empty variable is still a value, checked like one given on the
    // command line.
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
  Args args;
  for (const auto& [index, timeout] : {std::pair{probe_timeout, &Args::probe_timeout},
                                       std::pair{host_command_timeout, &Args::host_command_timeout}}) {
    const auto duration = parse_duration(*values[index]);
    if (!duration) {
      return usage_error(program, options::invalid_value(option_specs[index], *values[index],
                                                         "a duration above 0 in ms, s or m, such as " +
                                                             std::string(option_specs[index].default_value)));
    }
    args.*timeout = *duration;
  }
  const std::string metrics = values[metrics_address].value_or("");
  if (!metrics.empty() && !metrics::is_listen_address(metrics)) {
    return usage_error(program, options::invalid_value(option_specs[metrics_address], metrics,
                                                       "an IPv4 address or host name and a port, such as 0.0.0.0:9810"));
  }
  for (std::size_t b = 0; b < systemd::bounds.size(); ++b) {
    const systemd::Bound& bound = systemd::bounds[b];
    const std::optional<std::string>& value = values[first_bound + b];
    if (!value) continue;
    if (!bound.accepted(*value)) {
      return usage_error(program, options::invalid_value(bound.option, *value, bound.grammar));
    }
    args.unit_limits.*bound.member = *value;
  }
  args.endpoint = *values[endpoint];
  args.node_id = *values[node_id];
  args.driver_name = *values[driver_name];
  args.orvex_path = *values[orvex_path];
  args.use_nsenter = *values[use_nsenter] == "true";
  args.harden_units = *values[harden_units] == "true";
  args.metrics_address = metrics;
  return args;
}

std::vector<OptionGrammar> option_grammars() {
  const std::string boolean = pattern::whole("true|false");
  // Empty: no metrics.
  pattern::Patterns metrics_address_patterns;
  for (const std::string& address : metrics::listen_address_patterns()) {
    metrics_address_patterns.push_back(pattern::or_empty(address));
  }
  std::vector<OptionGrammar> grammars = {
      {option_specs[use_nsenter], {boolean}},
      {option_specs[probe_timeout], {duration_pattern()}},
      {option_specs[host_command_timeout], {duration_pattern()}},
      {option_specs[metrics_address], std::move(metrics_address_patterns)},
      {option_specs[harden_units], {boolean}},
  };
  for (const systemd::Bound& bound : systemd::bounds) grammars.push_back({bound.option, bound.patterns()});
  return grammars;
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
