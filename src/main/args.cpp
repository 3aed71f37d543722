/*
 * Turns argv and environment variables into an Args. A constexpr table of option specs, the
 * driver's own followed by one per systemd bound, goes to options::parse, and the strings it
 * yields are checked and converted here. parse_args runs the timeout, metrics-address and
 * unit-limit readers in that order, stops at the first refusal with a usage error, and then copies
 * the plain text and boolean values. option_grammars exposes the same checks as patterns, and
 * Args::parse prints and exits on any outcome that is not an Args.
 */
#include "main/args.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "metrics/endpoint.h"
#include "mounter/mounter.h"
#include "systemd/unit_limits.h"
#include "util/options.h"

namespace orvex {
namespace {

using options::Spec;

// A duration as --help shows a default and parse_duration reads it back: a
// whole number of the longest of m, s and ms that divides it.
struct DurationText {
  // Zero-initialised, so a terminator always follows the digits and suffix written by
  // duration_text.
  char text[24] = {};
};

// Tries minutes, then seconds, then milliseconds, and writes the count in the first unit that
// divides evenly. 120 s becomes "2m", 90 s becomes "90s" (not whole minutes), and 1500 ms becomes
// "1500ms". A value that is not a whole number of milliseconds throws, which in the constant
// evaluation of the defaults below stops compilation.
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
    // Digits come out lowest first and are copied back in reverse: 90 fills digits with '0','9'
    // and text with "90".
    for (auto rest = duration / unit.length; rest > 0; rest /= 10) digits[count++] = static_cast<char>('0' + rest % 10);
    DurationText out;
    std::size_t at = 0;
    while (count > 0) out.text[at++] = digits[--count];
    for (const char* c = unit.suffix; *c != '\0'; ++c) out.text[at++] = *c;
    return out;
  }
  throw std::logic_error("not a whole number of milliseconds above 0");
}

// Computed at compile time from the mounter's defaults, so --help shows them in a form
// parse_duration reads back.
constexpr DurationText probe_timeout_default = duration_text(mounter::Mounter::default_probe_timeout);
constexpr DurationText host_command_timeout_default = duration_text(mounter::Mounter::default_host_command_timeout);

// The driver's own options, before the bounds of every mount's unit.
constexpr Spec own_specs[] = {
    {"--endpoint", "ENDPOINT", "CSI_ENDPOINT", "unix:///csi/csi.sock",
     "CSI gRPC endpoint. Only unix:// (Unix domain socket) is supported"},
    {"--node-id", "NODE_ID", "CSI_NODE_ID", nullptr, "Kubernetes node name this driver instance runs on",
     options::Kind::text, true},
    {"--driver-name", "DRIVER_NAME", "CSI_DRIVER_NAME", default_driver_name,
     "CSI driver name. Must match the CSIDriver object and the registrar"},
    {"--orvex-path", "ORVEX_PATH", "ORVEX_HOST_PATH", "/opt/orvex/bin/orvex",
     "Path to the orvex binary on the host (made available by the init container)", options::Kind::host_path},
    {"--use-nsenter", "USE_NSENTER", "ORVEX_USE_NSENTER", "true",
     "Enter the host namespaces (PID 1) via nsenter before launching the transient systemd unit, so the "
     "mount lands on the host and survives driver-pod restarts",
     options::Kind::boolean},
    {"--kubelet-dir", "KUBELET_DIR", "ORVEX_KUBELET_DIR", "/var/lib/kubelet",
     "The kubelet's root directory on the host: where the kubelet keeps pods, and where shared mounts live "
     "(<dir>/plugins/csi.orvex.io/shared)",
     options::Kind::directory},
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
     "no clock changes, no device but /dev/fuse. A PersistentVolume's hardenUnit overrides it",
     options::Kind::boolean},
    {"--share-mounts", "SHARE_MOUNTS", "ORVEX_SHARE_MOUNTS", "false",
     "Pods that publish the same volume with the same attributes and secrets share one mount program (bind mounts "
     "of one mount under the kubelet directory); a PersistentVolume's shareMount \"false\" keeps its own",
     options::Kind::boolean},
};
// Each option is also read from its variable; --help lists them in this order.
constexpr std::size_t option_count = std::size(own_specs) + systemd::bounds.size();
// Own options come first, then each bound's option, so values[first_bound + b] belongs to
// systemd::bounds[b] in read_unit_limits.
constexpr std::array<Spec, option_count> option_specs = [] {
  std::array<Spec, option_count> specs{};
  std::size_t at = 0;
  for (const Spec& spec : own_specs) specs[at++] = spec;
  for (const systemd::Bound& bound : systemd::bounds) specs[at++] = bound.option;
  return specs;
}();
constexpr std::size_t first_bound = std::size(own_specs);
// Each index is resolved at compile time by option name and indexes the values that options::parse
// returns, in option_specs order.
constexpr std::size_t endpoint = options::index_of(option_specs, "--endpoint");
constexpr std::size_t node_id = options::index_of(option_specs, "--node-id");
constexpr std::size_t driver_name = options::index_of(option_specs, "--driver-name");
constexpr std::size_t orvex_path = options::index_of(option_specs, "--orvex-path");
constexpr std::size_t use_nsenter = options::index_of(option_specs, "--use-nsenter");
constexpr std::size_t kubelet_dir = options::index_of(option_specs, "--kubelet-dir");
constexpr std::size_t probe_timeout = options::index_of(option_specs, "--probe-timeout");
constexpr std::size_t host_command_timeout = options::index_of(option_specs, "--host-command-timeout");
constexpr std::size_t metrics_address = options::index_of(option_specs, "--metrics-address");
constexpr std::size_t harden_units = options::index_of(option_specs, "--harden-units");
constexpr std::size_t share_mounts = options::index_of(option_specs, "--share-mounts");

std::string help_text(std::string_view usage_line) {
  return "Orvex CSI node driver\n\n" + std::string(usage_line) + options::options_section(option_specs);
}

constexpr options::CommandLine command_line = {
    .program = "orvex-csi-driver", .specs = option_specs, .help = help_text};

// "500ms", "10s", "2m": a whole number above 0 and its unit, nothing else.
// No longer than half of what the nanoseconds of the steady clock hold
// (about 146 years), so that a deadline counted from its now still fits.
constexpr std::chrono::nanoseconds longest_duration = std::chrono::nanoseconds::max() / 2;
// Caps the count at 999999999, which fits std::int64_t, so from_chars never overflows.
constexpr std::size_t max_duration_digits = 9;
struct DurationUnit {
  std::string_view suffix;
  std::chrono::nanoseconds length;
};
constexpr DurationUnit duration_units[] = {
    {"ms", std::chrono::milliseconds(1)}, {"s", std::chrono::seconds(1)}, {"m", std::chrono::minutes(1)}};

// Reads leading digits, and the rest must equal a suffix exactly. "10s" gives 10 seconds, while
// "10 s", "1.5s", "+5s" and "5" fail. Leading zeros are accepted, so "007ms" is 7 ms. A count of 0
// is refused, and so is any count whose product would exceed longest_duration. That check divides
// before multiplying, so the product cannot overflow.
std::optional<std::chrono::nanoseconds> parse_duration(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || digits > max_duration_digits) return std::nullopt;
  const std::string_view unit_text = text.substr(digits);
  const auto unit = std::find_if(std::begin(duration_units), std::end(duration_units),
                                 [unit_text](const DurationUnit& candidate) { return candidate.suffix == unit_text; });
  if (unit == std::end(duration_units)) return std::nullopt;
  std::int64_t count = 0;
  // The range holds 1 to 9 decimal digits, so the conversion always succeeds.
  std::from_chars(text.data(), text.data() + digits, count);
  if (count == 0 || count > longest_duration / unit->length) return std::nullopt;
  return count * unit->length;
}

// Built from the same limits parse_duration enforces: for each unit, a count from 1 up to
// longest_duration divided by that unit, at most max_duration_digits digits, then the suffix.
std::string duration_pattern() {
  std::string alternatives;
  for (const DurationUnit& unit : duration_units) {
    const auto most = static_cast<std::uint64_t>(longest_duration / unit.length);
    alternatives += (alternatives.empty() ? "" : "|") +
                    pattern::zero_padded_number(1, most, max_duration_digits) + std::string(unit.suffix);
  }
  return pattern::whole(alternatives);
}

using Values = std::vector<std::optional<std::string>>;

// The values only the driver knows the meaning of, into `args`; the usage
// error's message when one is refused.
std::optional<std::string> read_timeouts(const Values& values, Args& args) {
  // The member pointer lets one loop fill either field. Both specs carry a default, which the
  // dereference relies on. The first refused value is returned and the second is never read.
  for (const auto& [index, timeout] : {std::pair{probe_timeout, &Args::probe_timeout},
                                       std::pair{host_command_timeout, &Args::host_command_timeout}}) {
    const auto duration = parse_duration(*values[index]);
    if (!duration) {
      return options::invalid_value(
          option_specs[index], *values[index],
          "a duration above 0 in ms, s or m, such as " + std::string(option_specs[index].default_value));
    }
    args.*timeout = *duration;
  }
  return std::nullopt;
}

std::optional<std::string> read_metrics_address(const Values& values, Args& args) {
  // Unset and empty both mean no metrics and skip the check; any other value must be a listen
  // address.
  const std::string metrics = values[metrics_address].value_or("");
  if (!metrics.empty() && !metrics::is_listen_address(metrics)) {
    return options::invalid_value(option_specs[metrics_address], metrics,
                                  "an IPv4 address or host name and a port, such as 0.0.0.0:9810");
  }
  args.metrics_address = metrics;
  return std::nullopt;
}

// A bound given by neither option nor variable leaves its unit_limits member empty, meaning unset.
// A given value must pass the bound's own check, and its grammar text is quoted in the error.
std::optional<std::string> read_unit_limits(const Values& values, Args& args) {
  for (std::size_t b = 0; b < systemd::bounds.size(); ++b) {
    const systemd::Bound& bound = systemd::bounds[b];
    const std::optional<std::string>& value = values[first_bound + b];
    if (!value) continue;
    if (!bound.accepted(*value)) return options::invalid_value(bound.option, *value, bound.grammar);
    args.unit_limits.*bound.member = *value;
  }
  return std::nullopt;
}

}  // namespace

// --help and errors found by options::parse end here as its Exit. Otherwise a refusal from any
// reader becomes a usage error naming the program as invoked.
std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& argv) {
  auto outcome = options::parse(argv, command_line);
  if (auto* exit = std::get_if<options::Exit>(&outcome)) return std::move(*exit);
  const options::Parsed& parsed = std::get<options::Parsed>(outcome);
  const Values& values = parsed.values;

  Args args;
  for (const auto read : {read_timeouts, read_metrics_address, read_unit_limits}) {
    if (auto refused = read(values, args)) return options::usage_error(command_line, parsed.program, *refused);
  }
  // These options take any text, so their values are copied without a check.
  args.endpoint = *values[endpoint];
  args.node_id = *values[node_id];
  args.driver_name = *values[driver_name];
  args.orvex_path = *values[orvex_path];
  // Only the exact text "true" sets the flag; every other value leaves it false.
  args.use_nsenter = *values[use_nsenter] == "true";
  args.kubelet_dir = *values[kubelet_dir];
  args.harden_units = *values[harden_units] == "true";
  args.share_mounts = *values[share_mounts] == "true";
  return args;
}

// Each metrics-address pattern also admits the empty string, since empty disables metrics. Every
// systemd bound adds its own patterns, in the order of systemd::bounds.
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

// argv[0] is passed along with the rest. On a ParseExit its out and err text are printed and
// stdout is flushed before the process exits with its status.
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
