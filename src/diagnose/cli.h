// orvex-csi-inspect's command line: a command and the driver's own options
// for reaching the host, each also readable from the driver's variable.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "util/options.h"

namespace orvex::diagnose {

enum class Command { status, why, check };

struct CliArgs {
  Command command = Command::status;
  std::string subject;  // why's argument
  std::string endpoint;
  std::string orvex_path;
  bool use_nsenter = true;
  std::string kubelet_dir;
  bool json = false;
};

// Exit statuses, also listed in --help.
inline constexpr int exit_ok = 0;
inline constexpr int exit_findings = 1;
inline constexpr int exit_usage = options::usage_status;
inline constexpr int exit_inspect_failed = 3;

// Help (status 0, on stdout) or a usage error (status 2, on stderr).
using CliExit = options::Exit;

// Reads the environment with getenv; argv[0] names the program.
std::variant<CliArgs, CliExit> parse_cli(const std::vector<std::string>& argv);

}  // namespace orvex::diagnose
