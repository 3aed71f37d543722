// Argument vectors for the host commands that create, stop and reach
// transient systemd units. Pure builders: no I/O, no logging.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvex::systemd {

// Ordered (name, value) pairs of environment variables.
using EnvEntries = std::vector<std::pair<std::string, std::string>>;

// The mount program's credential variables. This list is the one place that
// decides secrecy. A secret's value never stands in an argument vector (every
// user of the host reads those through /proc and ps), nor in a `--setenv`
// (systemd writes those into the transient unit file, readable by every user
// of the host, and shows them in `systemctl show`). It travels in an
// environment file that only our own process holds open: systemd reads it
// once, when it starts the unit, and keeps just its path.
inline constexpr std::string_view access_key_variable = "ORVEX_ACCESS_KEY";
inline constexpr std::string_view secret_key_variable = "ORVEX_SECRET_KEY";
inline constexpr std::string_view session_token_variable = "ORVEX_SESSION_TOKEN";
inline constexpr std::array<std::string_view, 3> secret_variables = {access_key_variable, secret_key_variable,
                                                                     session_token_variable};

// Not a credential: it may stand in an argument vector.
inline constexpr std::string_view endpoint_variable = "ORVEX_ENDPOINT";

bool is_secret(std::string_view name);

bool has_secret(const EnvEntries& env);

// The secret entries of `env`, in order, in systemd's environment-file syntax:
// one NAME="value" line each, with ", \, ` and $ escaped so that every value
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

// Stops the unit `unit` (a bare name; ".service" is appended here).
std::vector<std::string> systemctl_stop_argv(bool use_nsenter, std::string_view unit);

// Prints the PID of the unit's main process alone ("0" once it has none, or
// for a unit systemd no longer knows).
std::vector<std::string> systemctl_main_pid_argv(bool use_nsenter, std::string_view unit);

// Creates the transient unit `unit` running `program` with `args`. When `env`
// has secrets, they are loaded from `secrets_path` (which holds
// environment_file(env)) by one `--property=EnvironmentFile=` element in
// their place; every other variable is a `--setenv=NAME=value`. `program` is
// written with invalid UTF-8 replaced and taken literally by systemd; each
// of `args` goes through exec_argument. The description is made from the
// unit name alone: without one, systemd-run would describe the unit by its
// command line, and systemd 252 writes that unescaped into the transient
// unit file, where a newline in a value starts a directive of its own.
std::vector<std::string> systemd_run_argv(std::string_view unit, const EnvEntries& env, std::string_view program,
                                          const std::vector<std::string>& args, std::string_view secrets_path);

}  // namespace orvex::systemd
