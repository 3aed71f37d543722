// The driver's configuration: options, each also readable from an
// environment variable, resolved once at start-up.
#pragma once

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "systemd/unit_limits.h"
#include "util/options.h"
#include "util/pattern.h"

namespace orvex {

struct Args {
  std::string endpoint;
  std::string node_id;
  std::string driver_name;
  std::string orvex_path;
  bool use_nsenter = true;
  // The kubelet's root directory on the host (an absolute path): its pods,
  // and the mounts that several pods share (kubelet::shared_root).
  std::string kubelet_dir;
  // Each above 0; with neither option nor variable,
  // mounter::Mounter::default_probe_timeout and default_host_command_timeout.
  std::chrono::nanoseconds probe_timeout{};
  // The bound on each command run on the node, past which it is killed.
  std::chrono::nanoseconds host_command_timeout{};
  // Where to serve metrics, "<host>:<port>"; empty: nowhere.
  std::string metrics_address;
  // The operator's bounds for every mount's unit; empty members are unset.
  systemd::UnitLimits unit_limits;
  // Whether every mount's unit is confined (systemd::confinement_properties).
  bool harden_units = false;
  // Whether publishes of one volume with the same attributes and secrets
  // share one mount program.
  bool share_mounts = false;

  // Parses argv and the environment. Ends the process on `--help` (status 0,
  // help on stdout) and on a usage error (status 2, message on stderr).
  static Args parse(int argc, char** argv);
};

inline constexpr const char* default_driver_name = "csi.orvex.io";

// What parsing ends in when it does not produce an Args.
using ParseExit = options::Exit;

// An option whose values have a grammar, and that grammar as patterns
// (util/pattern.h): parse_args takes a value of the option exactly when
// every pattern matches it whole. Options that take any text (paths, names,
// the endpoint, whose check is at start-up) have none.
struct OptionGrammar {
  options::Spec option;
  pattern::Patterns patterns;
};
std::vector<OptionGrammar> option_grammars();

// The testable core of Args::parse: reads the environment with getenv.
std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& argv);

}  // namespace orvex
