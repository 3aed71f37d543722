// Argument vectors for the host commands that create, stop and reach
// transient systemd units. Pure builders: no I/O, no logging.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "systemd/unit_limits.h"

namespace orvex::systemd {

// Ordered (name, value) pairs of environment variables.
using EnvEntries = std::vector<std::pair<std::string, std::string>>;

// The entries of `env`, in order, in systemd's environment-file syntax: one
// NAME="value" line each, with ", \, ` and $ escaped so that every value
// arrives byte for byte. Values must not contain a NUL byte.
std::string environment_file(const EnvEntries& env);

// The kernel refuses a single argument or environment string of 128 KiB or
// more, its terminating NUL included.
inline constexpr std::size_t max_argument_bytes = 128 * 1024 - 1;

// An argument for the program of a unit: systemd expands `$NAME`, `${NAME}`
// and `$$` in every argument after the program path when it starts the
// program, so each `$` is doubled to arrive as written.
std::string exec_argument(std::string_view value);

// Why systemd would not hand `value` to a unit as the value of `name`,
// through an environment file or --setenv (it refuses the whole file, or
// drops the variable without a word): a NUL byte, text that is not UTF-8 by
// systemd's rules (noncharacters included), or more than fits into one
// environment string. The text names the variable, never the value; nullopt
// when systemd takes it.
std::optional<std::string> refused_value(std::string_view name, std::string_view value);

// Puts entry into the namespaces of the host's process 1 in front of argv
// when `use_nsenter` is set; otherwise returns argv unchanged.
std::vector<std::string> host_argv(bool use_nsenter, std::vector<std::string> argv);

// Unmounts `path`; `lazy` detaches it at once (umount -l) however busy or
// dead it is.
std::vector<std::string> umount_argv(bool use_nsenter, std::string_view path, bool lazy);

// Binds the mount at `from` onto `to` (mount --bind): both paths after "--",
// so neither can read as an option.
std::vector<std::string> mount_bind_argv(bool use_nsenter, std::string_view from, std::string_view to);

// Stops the unit `unit` (a bare name; ".service" is appended here).
std::vector<std::string> systemctl_stop_argv(bool use_nsenter, std::string_view unit);

// Sends SIGKILL to every process of the unit `unit` (a bare name): a stopped
// or wedged program ignores the SIGTERM of a stop, which would then wait out
// systemd's stop timeout.
std::vector<std::string> systemctl_kill_argv(bool use_nsenter, std::string_view unit);

// Prints the PID of the unit's main process alone ("0" once it has none, or
// for a unit systemd no longer knows).
std::vector<std::string> systemctl_main_pid_argv(bool use_nsenter, std::string_view unit);

// Prints one property's value alone, of `unit` (a full name such as
// "x.service") or, when it is empty, of systemd itself.
std::vector<std::string> systemctl_show_value_argv(bool use_nsenter, std::string_view property, std::string_view unit);

// Prints `properties` (comma-separated) of each unit (bare names), as
// NAME=value lines, units apart by a blank line.
std::vector<std::string> systemctl_show_argv(bool use_nsenter, std::string_view properties,
                                             const std::vector<std::string>& units);

// Lists the services matching `pattern` in every state, one per line.
std::vector<std::string> systemctl_list_units_argv(bool use_nsenter, std::string_view pattern);

// The last `lines` messages of the unit (a bare name), one per line, without
// their metadata.
std::vector<std::string> journalctl_unit_argv(bool use_nsenter, std::string_view unit, int lines);

// The last `lines` entries about the unit (a bare name), its own output and
// systemd's messages about it, in export format with only the fields that
// tell them apart and how the unit ended.
std::vector<std::string> journalctl_unit_export_argv(bool use_nsenter, std::string_view unit, int lines);

// Prints how the unit's main process ended, as ExecMainCode= and
// ExecMainStatus= lines.
std::vector<std::string> systemctl_main_exit_argv(bool use_nsenter, std::string_view unit);

// Every value that journal field `field` has taken, one per line.
std::vector<std::string> journalctl_field_argv(bool use_nsenter, std::string_view field);

// The systemd properties that confine a mount program's unit (the driver's
// --harden-units), each in the form `--property=` takes, in the order they
// stand on the command line. Fixed text: no value of a request reaches them.
// None gives the unit a mount namespace of its own (its FUSE mount would
// stay invisible to the host and the pod), CAP_SYS_ADMIN stays (the mount
// needs it), /dev/fuse stays open, and a refused system call fails with
// EPERM rather than killing the FUSE server. docs/configuration.md gives the
// reason for each.
const std::vector<std::string>& confinement_properties();

// Creates the transient unit `unit` running `program` with `args`. When
// `environment_file_path` is not empty, the unit loads variables from it
// (one `--property=EnvironmentFile=` element); each of `setenv` is a
// `--setenv=NAME=value`, which systemd writes into the unit file and shows
// to every user. `program` is
// written with invalid UTF-8 replaced and taken literally by systemd; each
// of `args` goes through exec_argument. The description is made from the
// unit name alone: without one, systemd-run would describe the unit by its
// command line, and systemd 252 writes that unescaped into the transient
// unit file, where a newline in a value starts a directive of its own.
// `limits` follow --quiet, before the environment: each bound that is set,
// systemd-run's own options (`--slice=<slice>`) first, then the properties
// (`--property=MemoryMax=<value>`, ...), each in the order of the table
// (systemd/unit_limits.h); with none set, the command line has no element
// for them.
// When `confined`, one `--property=` element for each of
// confinement_properties() follows them.
std::vector<std::string> systemd_run_argv(std::string_view unit, std::string_view environment_file_path,
                                          const EnvEntries& setenv, std::string_view program,
                                          const std::vector<std::string>& args, const UnitLimits& limits = {},
                                          bool confined = false);

// Prints systemd's rating of the unit's exposure (a bare name); its last
// line reads "Overall exposure level for <unit>.service: 4.0 OK".
std::vector<std::string> systemd_analyze_security_argv(bool use_nsenter, std::string_view unit);

}  // namespace orvex::systemd
