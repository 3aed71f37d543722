/*
 * Builds argument vectors for umount, mount, systemctl, journalctl, systemd-analyze and
 * systemd-run, plus environment-file text. Each host builder wraps its command through host_argv,
 * which prefixes nsenter into process 1's namespaces when asked; systemd_run_argv returns a bare
 * systemd-run line instead. refused_value is the check a value must pass before environment_file
 * or --setenv can carry it.
 */
#include "systemd/commands.h"

#include <algorithm>
#include <iterator>

#include "util/utf8.h"

namespace orvex::systemd {

std::string environment_file(const EnvEntries& env) {
  std::string text;
  for (const auto& [name, value] : env) {
    // Each value goes in double quotes with a backslash before ", \, ` and $, so a"b$c is written
    // NAME="a\"b\$c".
    text += name + "=\"";
    for (const char c : value) {
      if (c == '"' || c == '\\' || c == '`' || c == '$') text += '\\';
      text += c;
    }
    text += "\"\n";
  }
  return text;
}

std::string exec_argument(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    // Example: a$b becomes a$$b, which systemd's expansion turns back into a$b.
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

namespace {

// systemd's notion of a valid character: a Unicode scalar value that is no
// noncharacter (U+FDD0..U+FDEF, and U+xFFFE and U+xFFFF in every plane).
bool systemd_accepts(char32_t c) { return !(c >= 0xFDD0 && c <= 0xFDEF) && (c & 0xFFFE) != 0xFFFE; }

}  // namespace

std::optional<std::string> refused_value(std::string_view name, std::string_view value) {
  const std::string subject = "the value of " + std::string(name);
  // An environment string ends at its NUL, so anything after one would be lost.
  if (value.find('\0') != std::string_view::npos) return subject + " contains a NUL byte";
  // Decoding starts only once the whole value is valid UTF-8. decode reports each character and
  // its byte length in len, and the loop stops at the first character that systemd_accepts
  // rejects, such as U+FDD0, U+FFFE or U+1FFFF (0x1FFFF & 0xFFFE is 0xFFFE).
  bool accepted = utf8::valid(value);
  for (std::size_t pos = 0; accepted && pos < value.size();) {
    std::size_t len = 0;
    accepted = systemd_accepts(utf8::decode(value, pos, len));
    pos += len;
  }
  if (!accepted) return subject + " is not text that systemd accepts: invalid UTF-8 or a Unicode noncharacter";
  // NAME=value and its NUL in one environment string.
  if (name.size() + 1 + value.size() > max_argument_bytes) {
    return subject + " is too long: " + std::to_string(value.size()) + " bytes, more than one environment string holds";
  }
  return std::nullopt;
}

std::vector<std::string> host_argv(bool use_nsenter, std::vector<std::string> argv) {
  if (!use_nsenter) return argv;
  // -t 1 targets process 1, and -m -u -i -n -p enter its mount, UTS, IPC, network and PID
  // namespaces. The -- ends nsenter's options, so the wrapped command is never read as one.
  std::vector<std::string> out = {"nsenter", "-t", "1", "-m", "-u", "-i", "-n", "-p", "--"};
  out.reserve(out.size() + argv.size());
  std::move(argv.begin(), argv.end(), std::back_inserter(out));
  return out;
}

std::vector<std::string> umount_argv(bool use_nsenter, std::string_view path, bool lazy) {
  std::vector<std::string> argv = {"umount"};
  if (lazy) argv.emplace_back("-l");
  argv.emplace_back(path);
  return host_argv(use_nsenter, std::move(argv));
}

std::vector<std::string> mount_bind_argv(bool use_nsenter, std::string_view from, std::string_view to) {
  return host_argv(use_nsenter, {"mount", "--bind", "--", std::string(from), std::string(to)});
}

std::vector<std::string> systemctl_stop_argv(bool use_nsenter, std::string_view unit) {
  std::string service(unit);
  service += ".service";
  return host_argv(use_nsenter, {"systemctl", "stop", std::move(service)});
}

std::vector<std::string> systemctl_kill_argv(bool use_nsenter, std::string_view unit) {
  std::string service(unit);
  service += ".service";
  return host_argv(use_nsenter, {"systemctl", "kill", "--signal=SIGKILL", std::move(service)});
}

std::vector<std::string> systemctl_main_pid_argv(bool use_nsenter, std::string_view unit) {
  std::string service(unit);
  service += ".service";
  return host_argv(use_nsenter, {"systemctl", "show", "-p", "MainPID", "--value", std::move(service)});
}

std::vector<std::string> systemctl_show_value_argv(bool use_nsenter, std::string_view property, std::string_view unit) {
  std::vector<std::string> argv = {"systemctl", "show", "-p", std::string(property), "--value"};
  if (!unit.empty()) argv.emplace_back(unit);
  return host_argv(use_nsenter, std::move(argv));
}

std::vector<std::string> systemctl_show_argv(bool use_nsenter, std::string_view properties,
                                             const std::vector<std::string>& units) {
  std::vector<std::string> argv = {"systemctl", "show", "-p", std::string(properties), "--"};
  // The -- ahead of the units keeps a name that starts with - from reading as an option.
  for (const auto& unit : units) argv.push_back(unit + ".service");
  return host_argv(use_nsenter, std::move(argv));
}

std::vector<std::string> systemctl_list_units_argv(bool use_nsenter, std::string_view pattern) {
  // --plain, --no-legend and --full drop tree marks, headers and ellipsizing, and --all adds
  // inactive units.
  return host_argv(use_nsenter, {"systemctl", "list-units", "--all", "--plain", "--no-legend", "--no-pager", "--full",
                                 "--type=service", std::string(pattern)});
}

std::vector<std::string> journalctl_unit_argv(bool use_nsenter, std::string_view unit, int lines) {
  return host_argv(use_nsenter, {"journalctl", "-u", std::string(unit) + ".service", "-n", std::to_string(lines), "-o",
                                 "cat", "--no-pager", "-q"});
}

std::vector<std::string> journalctl_unit_export_argv(bool use_nsenter, std::string_view unit, int lines) {
  // --output-fields trims each exported entry to these five fields, in the form parse_export
  // reads.
  return host_argv(use_nsenter, {"journalctl", "-u", std::string(unit) + ".service", "-n", std::to_string(lines), "-o",
                                 "export", "--output-fields=MESSAGE,_SYSTEMD_UNIT,UNIT,EXIT_CODE,EXIT_STATUS",
                                 "--no-pager", "-q"});
}

std::vector<std::string> systemctl_main_exit_argv(bool use_nsenter, std::string_view unit) {
  return host_argv(use_nsenter,
                   {"systemctl", "show", "-p", "ExecMainCode", "-p", "ExecMainStatus", std::string(unit) + ".service"});
}

std::vector<std::string> journalctl_field_argv(bool use_nsenter, std::string_view field) {
  return host_argv(use_nsenter, {"journalctl", "--field=" + std::string(field), "--no-pager"});
}

const std::vector<std::string>& confinement_properties() {
  // A function-local static is built once on the first call with thread-safe initialization, and
  // the returned reference stays valid for the whole program.
  static const std::vector<std::string> properties = {
      "NoNewPrivileges=yes",
      "CapabilityBoundingSet=CAP_SYS_ADMIN",
      "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6",
      "RestrictNamespaces=yes",
      "LockPersonality=yes",
      "MemoryDenyWriteExecute=yes",
      "RestrictRealtime=yes",
      "RestrictSUIDSGID=yes",
      "ProtectClock=yes",
      "ProtectHostname=yes",
      "SystemCallArchitectures=native",
      "SystemCallFilter=@system-service @mount",
      "SystemCallErrorNumber=EPERM",
      "DevicePolicy=closed",
      "DeviceAllow=/dev/fuse rw",
      "UMask=0077",
  };
  return properties;
}

std::vector<std::string> systemd_analyze_security_argv(bool use_nsenter, std::string_view unit) {
  return host_argv(use_nsenter, {"systemd-analyze", "security", "--no-pager", std::string(unit) + ".service"});
}

std::vector<std::string> systemd_run_argv(std::string_view unit, std::string_view environment_file_path,
                                          const EnvEntries& setenv, std::string_view program,
                                          const std::vector<std::string>& args, const UnitLimits& limits,
                                          bool confined) {
  std::vector<std::string> out;
  // The reservation counts the five fixed elements and the optional ones below; it only avoids
  // reallocations and need not be exact.
  out.reserve(12 + setenv.size() + args.size() + (confined ? confinement_properties().size() : 0));
  out.emplace_back("systemd-run");
  out.emplace_back("--unit=" + std::string(unit));
  out.emplace_back("--description=Orvex mount " + std::string(unit));
  out.emplace_back("--collect");
  out.emplace_back("--quiet");
  // systemd-run's own options first, then the unit's properties.
  for (const Bound& bound : bounds) {
    const std::string& value = limits.*bound.member;
    if (!bound.run_option.empty() && !value.empty()) out.push_back(std::string(bound.run_option) + "=" + value);
  }
  // The second pass adds the remaining set entries as properties, so a MemoryMax of 512M gives
  // --property=MemoryMax=512M.
  for (const Bound& bound : bounds) {
    const std::string& value = limits.*bound.member;
    if (bound.run_option.empty() && !value.empty()) {
      out.push_back("--property=" + std::string(bound.property) + "=" + value);
    }
  }
  if (confined) {
    for (const auto& property : confinement_properties()) out.push_back("--property=" + property);
  }
  if (!environment_file_path.empty()) out.push_back("--property=EnvironmentFile=" + std::string(environment_file_path));
  for (const auto& [name, value] : setenv) out.push_back("--setenv=" + name + "=" + value);
  // The first element that is not an option is the program, and everything after it goes to the
  // program, so every option has to come before it.
  out.push_back(utf8::lossy(program));
  // Example: price=$5 is passed as price=$$5 and reaches the program as price=$5.
  for (const auto& arg : args) out.push_back(exec_argument(arg));
  return out;
}

}  // namespace orvex::systemd
