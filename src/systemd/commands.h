// Argument vectors for the host commands that create, stop and reach
// transient systemd units. Pure builders: no I/O, no logging.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvex::systemd {

// Ordered (name, value) pairs of environment variables.
using EnvEntries = std::vector<std::pair<std::string, std::string>>;

// The mount program's credential variables. This list is the one place that
// decides secrecy: a secret's value travels only in the environment of the
// process that runs systemd-run (which copies it into the unit from a bare
// `--setenv=NAME`), because an argument vector is visible to every user of
// the host through /proc and ps.
inline constexpr std::string_view access_key_variable = "ORVEX_ACCESS_KEY";
inline constexpr std::string_view secret_key_variable = "ORVEX_SECRET_KEY";
inline constexpr std::string_view session_token_variable = "ORVEX_SESSION_TOKEN";
inline constexpr std::array<std::string_view, 3> secret_variables = {
    access_key_variable, secret_key_variable, session_token_variable};

// Not a credential: it may stand in an argument vector.
inline constexpr std::string_view endpoint_variable = "ORVEX_ENDPOINT";

bool is_secret(std::string_view name);

// The entries of `env` whose names are secret, in order: the extra
// environment to hand to the runner together with systemd_run_argv's result.
EnvEntries secret_entries(const EnvEntries& env);

// Puts entry into the namespaces of the host's process 1 in front of argv
// when `use_nsenter` is set; otherwise returns argv unchanged.
std::vector<std::string> host_argv(bool use_nsenter, std::vector<std::string> argv);

// Stops the unit `unit` (a bare name; ".service" is appended here).
std::vector<std::string> systemctl_stop_argv(bool use_nsenter, std::string_view unit);

// Creates the transient unit `unit` running `program` with `args`. Secret
// variables of `env` appear as a bare `--setenv=NAME`; every other variable as
// `--setenv=NAME=value`. `program` is written with invalid UTF-8 replaced.
std::vector<std::string> systemd_run_argv(std::string_view unit, const EnvEntries& env, std::string_view program,
                                          const std::vector<std::string>& args);

}  // namespace orvex::systemd
