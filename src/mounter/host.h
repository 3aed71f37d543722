// Everything the mount layer does to the node goes through Host, so the
// Mounter can be driven by a recording fake in tests.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mounter/mount_error.h"
#include "systemd/commands.h"

namespace orvex::mounter {

using EnvEntries = systemd::EnvEntries;

// What a command that exited with status 0 wrote to standard output.
struct Output {
  std::string text;
};

// Implementations must be safe to call from several threads at once.
class Host {
 public:
  virtual ~Host() = default;

  // Runs argv[0] (never a shell) with our environment, and blocks until it
  // exits: nullopt on exit status 0, else the error text. Any thread; no time
  // limit.
  virtual std::optional<std::string> run(const std::vector<std::string>& argv) = 0;

  // As run, but keeps standard output: Output on exit status 0, else the
  // same error text as run. For commands that answer questions (systemctl
  // show, journalctl); never for one that may print a secret. Any thread; no
  // time limit.
  virtual std::variant<Output, std::string> run_output(const std::vector<std::string>& argv) = 0;

  // The mount table of this process's mount namespace, bytes as read, or the
  // error that stopped the read (never a partial table). Any thread.
  virtual std::variant<std::string, IoError> mountinfo() = 0;

  // False only when `path` lies on a dead mount (stat fails with ENOTCONN,
  // ESTALE or ECONNABORTED); every other outcome, missing paths included, is
  // true. Any thread.
  virtual bool is_live(const std::string& path) = 0;
};

}  // namespace orvex::mounter
