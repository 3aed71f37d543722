// The one error type of the mount layer. Values are created on the worker
// that runs a mount job and moved to the request handler, so they own
// everything they carry.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/duration.h"
#include "util/os_error.h"

namespace orvex::mounter {

using orvex::IoError;
using orvex::io_error_from_errno;
using orvex::to_string;

// A required input is absent or empty; the payload is always a literal.
struct MissingField {
  std::string_view field;
};
// An input is present but cannot be accepted.
struct InvalidArgument {
  std::string message;
};
// A host command failed, or left the host in a state the operation refuses;
// `timed_out` when it overran its bound and was killed.
struct HostCommand {
  std::string message;
  bool timed_out = false;
};
// How a mount program that ended before its mount appeared ended, as far as
// systemd and the journal tell.
struct ProgramEnd {
  std::string how;                 // "exit status 1", "signal 9 (SIGKILL)"; empty when unknown
  std::vector<std::string> lines;  // its last lines, oldest first, secrets replaced; raw
};

// The mount did not appear in the mount table within `timeout`, or (`ended`)
// its program ended before it did.
struct NotReady {
  std::string unit;  // without ".service"
  std::chrono::nanoseconds timeout{};
  std::optional<ProgramEnd> ended;
};
// The call's time ran out, its caller's deadline or the driver's own
// allowance for a call, while it was `doing` something; what it started is
// stopped and the target left for the next call to take up.
struct OutOfTime {
  std::string doing;
};
// A local file-system or kernel interface failed.
struct Io {
  IoError error;
};

using MountError = std::variant<MissingField, InvalidArgument, HostCommand, NotReady, OutOfTime, Io>;

// The one-line text shown to the operator.
std::string to_string(const MountError& error);

using orvex::format_duration;

}  // namespace orvex::mounter
