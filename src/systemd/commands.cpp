#include "systemd/commands.h"

#include <algorithm>
#include <iterator>

#include "util/utf8.h"

namespace orvex::systemd {

bool is_secret(std::string_view name) {
  return std::find(secret_variables.begin(), secret_variables.end(), name) != secret_variables.end();
}

EnvEntries secret_entries(const EnvEntries& env) {
  EnvEntries secrets;
  std::copy_if(env.begin(), env.end(), std::back_inserter(secrets),
               [](const auto& entry) { return is_secret(entry.first); });
  return secrets;
}

std::vector<std::string> host_argv(bool use_nsenter, std::vector<std::string> argv) {
  if (!use_nsenter) return argv;
  std::vector<std::string> out = {"nsenter", "-t", "1", "-m", "-u", "-i", "-n", "-p", "--"};
  out.reserve(out.size() + argv.size());
  std::move(argv.begin(), argv.end(), std::back_inserter(out));
  return out;
}

std::vector<std::string> systemctl_stop_argv(bool use_nsenter, std::string_view unit) {
  std::string service(unit);
  service += ".service";
  return host_argv(use_nsenter, {"systemctl", "stop", std::move(service)});
}

std::vector<std::string> systemd_run_argv(std::string_view unit, const EnvEntries& env, std::string_view program,
                                          const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(5 + env.size() + args.size());
  out.emplace_back("systemd-run");
  out.emplace_back("--unit=" + std::string(unit));
  out.emplace_back("--collect");
  out.emplace_back("--quiet");
  for (const auto& [name, value] : env) {
    std::string element = "--setenv=" + name;
    if (!is_secret(name)) {
      element += '=';
      element += value;
    }
    out.push_back(std::move(element));
  }
  out.push_back(utf8::lossy(program));
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

}  // namespace orvex::systemd
