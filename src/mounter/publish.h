// A publish request as the mount layer sees it, and the pure builders that
// turn it into the mount program's command line and environment.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mounter/host.h"
#include "mounter/mount_error.h"
#include "util/quoted.h"

namespace orvex::mounter {

struct PublishParams {
  std::string volume_id;
  std::string target_path;
  std::map<std::string, std::string> volume_context;
  std::map<std::string, std::string> secrets;
  bool readonly = false;
};

// "1", "yes" or "true" in any ASCII case; absent, empty or anything else
// (white space included) is false.
bool truthy(std::optional<std::string_view> value);

// "orvex-" + readable form of the target + "-" + 16 hex digits of the
// target's FNV-1a hash. A function of the target alone, so publish, unpublish
// and a restarted plugin agree on it.
// The readable part is cut short so that the name stays within 254
// characters with ".service" (systemd's limit is 255; journald drops the
// output of a unit named with exactly 255).
std::string unit_name(std::string_view target);

struct OrvexArgs {
  std::string bucket;             // without the prefix; the one attribute value that may be logged
  std::vector<std::string> args;  // everything after the program path
};

// Checks the request in a fixed order (the first failure decides) and builds
// the mount program's arguments.
std::variant<OrvexArgs, MountError> build_orvex_args(const PublishParams& params);

// The target must be present, and must not read as an option to umount or
// the mount program, which receive it as an argument of their own.
std::optional<MountError> check_target(const std::string& target);

// The mount program's environment, credentials included: hand it only to
// systemd::systemd_run_argv and systemd::secret_entries, never to a log.
EnvEntries build_env(const PublishParams& params);

}  // namespace orvex::mounter
