// A publish request as the mount layer sees it, and the pure builders that
// turn it into the mount program's command line and environment.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "systemd/commands.h"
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

struct OrvexArgs {
  std::string bucket;             // without the prefix; the one attribute value that may be logged
  std::vector<std::string> args;  // everything after the program path
  systemd::UnitLimits limits;     // the bounds the volume sets in place of the operator's (mounter/limits.h)
  std::optional<bool> confined;   // the volume's hardenUnit, in place of the operator's --harden-units
  std::optional<bool> share;      // the volume's shareMount: false keeps a mount program per target
};

// The volume attribute shareMount: "true" or "false"; any other value is
// refused, empty included, and so is the key on an inline ephemeral volume
// (its volume id is made for one pod, so there is nothing to share).
inline constexpr std::string_view share_mount_attribute = "shareMount";

// Checks the request in a fixed order (the first failure decides) and builds
// the mount program's arguments.
std::variant<OrvexArgs, MountError> build_orvex_args(const PublishParams& params);

// Whether the request is for an inline ephemeral volume (the kubelet's
// csi.storage.k8s.io/ephemeral), whose attributes come from the pod.
bool inline_ephemeral(const PublishParams& params);

// The staging directory, a host path, of a mount at `target` whose volume
// sets no localDir: the driver chose it, so the driver removes it once its
// unit has stopped and it holds no files.
std::string default_staging_directory(std::string_view target);

// The target must be present, and must not read as an option to umount or
// the mount program, which receive it as an argument of their own.
std::optional<MountError> check_target(const std::string& target);

using systemd::EnvEntries;

// The mount program's credential variables: the one list that decides
// secrecy. A secret's value never stands in an argument vector (every user of
// the host reads those through /proc and ps), nor in a `--setenv` (systemd
// writes those into the transient unit file, readable by every user of the
// host, and shows them in `systemctl show`). It travels in a private file that
// systemd reads once, when it starts the unit, and keeps just its path.
inline constexpr std::string_view access_key_variable = "ORVEX_ACCESS_KEY";
inline constexpr std::string_view secret_key_variable = "ORVEX_SECRET_KEY";
inline constexpr std::string_view session_token_variable = "ORVEX_SESSION_TOKEN";
inline constexpr std::array<std::string_view, 3> secret_variables = {access_key_variable, secret_key_variable,
                                                                     session_token_variable};

// Not a credential: it may stand in an argument vector.
inline constexpr std::string_view endpoint_variable = "ORVEX_ENDPOINT";

bool is_secret(std::string_view name);

// The mount program's environment, credentials included: hand it only to
// split_secrets, never to a log.
EnvEntries build_env(const PublishParams& params);

// `env` in two, order kept: the secret entries (for a private environment
// file) and the others (for --setenv).
struct SplitEnv {
  EnvEntries secret;
  EnvEntries visible;
};
SplitEnv split_secrets(const EnvEntries& env);

}  // namespace orvex::mounter
