#include "diagnose/queries.h"

#include <algorithm>
#include <array>
#include <set>

#include "host/mount_table.h"
#include "mounter/unit_name.h"
#include "systemd/units.h"
#include "util/utf8.h"

namespace orvex::diagnose {
namespace {

using Argv = std::vector<std::string>;

// A mount that does not answer a stat within this is not healthy, whatever
// else it is: the tool must not hang on it.
constexpr auto probe_bound = std::chrono::seconds(5);

systemd::Units units_of(host::Host& host, const Settings& settings) {
  return systemd::Units(host, settings.use_nsenter, settings.command_timeout);
}

std::string first_line(std::string_view text) { return std::string(utf8::trim(text.substr(0, text.find('\n')))); }

std::variant<std::string, std::string> read_table(host::Host& host) {
  auto table = host.mountinfo();
  if (auto* error = std::get_if<IoError>(&table)) {
    return std::variant<std::string, std::string>(std::in_place_index<1>,
                                                  "cannot read the mount table: " + error->message);
  }
  return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(std::get<std::string>(table)));
}

std::map<std::string, UnitInfo> unit_infos(const std::map<std::string, systemd::Properties>& shown) {
  std::map<std::string, UnitInfo> infos;
  for (const auto& [name, properties] : shown) infos[name] = unit_info(properties);
  return infos;
}

// Every Orvex service systemd lists, in any state, with its properties.
std::variant<std::map<std::string, UnitInfo>, std::string> list_units(host::Host& host, const Settings& settings) {
  systemd::Units units = units_of(host, settings);
  const auto listed = units.list(std::string(mounter::unit_prefix) + "*", mounter::unit_prefix);
  if (!listed.done()) return "cannot list the Orvex units: " + listed.outcome.text;
  if (listed.value.empty()) return std::map<std::string, UnitInfo>{};
  const auto shown = units.show(listed.value, unit_properties());
  if (!shown.done()) return "cannot read the Orvex units' state: " + shown.outcome.text;
  return unit_infos(shown.value);
}

std::variant<std::map<std::string, UnitInfo>, std::string> show_units(host::Host& host, const Settings& settings,
                                                                      const std::vector<std::string>& names) {
  if (names.empty()) return std::map<std::string, UnitInfo>{};
  const auto shown = units_of(host, settings).show(names, unit_properties());
  if (!shown.done()) return "cannot read the units' state: " + shown.outcome.text;
  return unit_infos(shown.value);
}

// journalctl on a node without a running journald reads nothing and says so
// only on standard error; ask systemd instead.
bool journal_running(host::Host& host, const Settings& settings) {
  const auto state = units_of(host, settings).property("ActiveState", "systemd-journald.service");
  return state.done() && state.value == "active";
}

Check check_namespace_entry(host::Host& host, const Settings& settings) {
  Check check{.name = "namespace entry"};
  if (!settings.use_nsenter) {
    check.passed = true;
    check.skipped = true;
    check.detail = "off (--use-nsenter false): host commands run in this process's namespaces";
    return check;
  }
  if (const auto entered = units_of(host, settings).run_on_host({"true"}); !entered.done()) {
    check.detail = "nsenter into PID 1 failed: " + entered.text;
    check.fix =
        "run the driver's pod with hostPID: true and privileged: true; on the host itself, pass "
        "--use-nsenter false";
    return check;
  }
  check.passed = true;
  check.detail = "nsenter into the namespaces of PID 1 works";
  return check;
}

Check check_systemd(host::Host& host, const Settings& settings) {
  Check check{.name = "systemd"};
  systemd::Units units = units_of(host, settings);
  const auto comm = units.output_on_host({"cat", "/proc/1/comm"});
  if (!comm.done()) {
    check.detail = "cannot read PID 1's name: " + comm.outcome.text;
    check.fix = "make namespace entry work first";
    return check;
  }
  const std::string init = first_line(comm.value);
  if (init != "systemd") {
    check.detail = "PID 1 is " + (init.empty() ? std::string("unnamed") : init) + ", not systemd";
    check.fix = settings.use_nsenter
                    ? "mounts run as transient systemd units: the node's init must be systemd, and the pod needs "
                      "hostPID: true to reach it"
                    : "mounts run as transient systemd units: run this on the node, or pass --use-nsenter true "
                      "from the driver's container";
    return check;
  }
  const auto version = units.property("Version", "");
  if (!version.done()) {
    check.detail = "PID 1 is systemd but does not answer: " + version.outcome.text;
    check.fix = "check that systemd on the node is running (systemctl is-system-running)";
    return check;
  }
  check.passed = true;
  check.detail = "PID 1 is systemd " + version.value;
  return check;
}

Check check_fuse(host::Host& host, const Settings& settings) {
  Check check{.name = "/dev/fuse"};
  const auto type = units_of(host, settings).output_on_host({"stat", "-L", "-c", "%F", "--", "/dev/fuse"});
  if (!type.done()) {
    check.detail = "missing on the node: " + type.outcome.text;
    check.fix = "load the FUSE module on the node (modprobe fuse)";
  } else if (const std::string kind = first_line(type.value); kind != "character special file") {
    check.detail = "/dev/fuse is a " + kind + ", not the FUSE device";
    check.fix = "load the FUSE module on the node (modprobe fuse)";
  } else {
    check.passed = true;
    check.detail = "present on the node";
  }
  return check;
}

Check check_mount_program(host::Host& host, const Settings& settings) {
  Check check{.name = "mount program"};
  const std::string& path = settings.orvex_path;
  const std::string fix = "the init container installs it; --orvex-path (ORVEX_HOST_PATH) must name the same path";
  systemd::Units units = units_of(host, settings);
  const auto type = units.output_on_host({"stat", "-L", "-c", "%F", "--", path});
  if (!type.done()) {
    check.detail = path + " is missing on the node: " + type.outcome.text;
    check.fix = fix;
    return check;
  }
  if (const std::string kind = first_line(type.value); kind != "regular file" && kind != "regular empty file") {
    check.detail = path + " is a " + kind + ", not a program";
    check.fix = fix;
    return check;
  }
  if (!units.run_on_host({"test", "-x", path}).done()) {
    check.detail = path + " is not executable";
    check.fix = "make it executable on the node (chmod 0755); the init container installs it with mode 0755";
    return check;
  }
  check.passed = true;
  check.detail = path + " is an executable file on the node";
  return check;
}

Check check_propagation(host::Host& host, const Settings& settings) {
  Check check{.name = "mount propagation"};
  const std::string fix = "mount " + settings.kubelet_dir +
                          " into the driver's container at the same path with mountPropagation: Bidirectional";
  const auto host_table = units_of(host, settings).output_on_host({"cat", "/proc/self/mountinfo"});
  if (!host_table.done()) {
    check.detail = "cannot read the node's mount table: " + host_table.outcome.text;
    check.fix = "make namespace entry work first";
    return check;
  }
  const auto own = read_table(host);
  if (const auto* error = std::get_if<1>(&own)) {
    check.detail = *error;
    check.fix = "run this in the driver's container";
    return check;
  }
  std::size_t compared = 0;
  const auto missing =
      missing_from_driver(parse_mountinfo(host_table.value), std::get<0>(own), settings.kubelet_dir, compared);
  if (!missing.empty()) {
    check.detail = std::to_string(missing.size()) + " of " + std::to_string(compared) + " mounts under " +
                   settings.kubelet_dir + " on the node are not seen here, e.g. " + missing.front();
    check.fix = fix;
    return check;
  }
  check.passed = true;
  check.detail = compared == 0 ? "no mounts under " + settings.kubelet_dir + " on the node to compare"
                               : "all " + std::to_string(compared) + " mounts under " + settings.kubelet_dir +
                                     " on the node are seen here";
  return check;
}

Check check_probe(const Prober& probe) {
  Check check{.name = "driver probe"};
  if (auto error = probe()) {
    check.detail = *error;
    check.fix = "check that the driver runs and listens on --endpoint (CSI_ENDPOINT); see its log";
    return check;
  }
  check.passed = true;
  check.detail = "the driver answers Probe: ready";
  return check;
}

}  // namespace

std::variant<std::vector<StatusRow>, std::string> collect_status(host::Host& host, const Settings& settings) {
  auto table = read_table(host);
  if (auto* error = std::get_if<1>(&table)) return std::move(*error);
  auto units = list_units(host, settings);
  if (auto* error = std::get_if<std::string>(&units)) return std::move(*error);
  const auto& unit_map = std::get<std::map<std::string, UnitInfo>>(units);
  const std::vector<MountEntry> mounts = orvex_mounts(parse_mountinfo(std::get<0>(table)), unit_map);
  std::map<std::string, bool> live;
  for (const MountEntry& mount : mounts) live[mount.mount_point] = host.probe(mount.mount_point, probe_bound).state == host::Liveness::State::live;
  return build_status(mounts, live, unit_map);
}

std::variant<std::vector<WhyUnit>, std::string> collect_why(host::Host& host, const Settings& settings,
                                                            const std::string& argument) {
  auto table = read_table(host);
  if (auto* error = std::get_if<1>(&table)) return std::move(*error);
  const std::vector<MountEntry> mounts = parse_mountinfo(std::get<0>(table));
  const bool journal = journal_running(host, settings);

  // The units asked about, in the order found, each with its target if known.
  std::vector<std::pair<std::string, std::optional<std::string>>> wanted;
  const auto want = [&wanted](const std::string& unit, std::optional<std::string> target) {
    const auto it = std::find_if(wanted.begin(), wanted.end(), [&](const auto& w) { return w.first == unit; });
    if (it == wanted.end()) {
      wanted.emplace_back(unit, std::move(target));
    } else if (!it->second) {
      it->second = std::move(target);
    }
  };
  const auto mount_of = [&mounts](const std::string& unit) -> std::optional<std::string> {
    for (const MountEntry& m : mounts) {
      if (is_fuse(m.fstype) && mounter::unit_name(m.mount_point) == unit) return m.mount_point;
    }
    return std::nullopt;
  };

  switch (subject_of(argument)) {
    case Subject::target:
      want(mounter::unit_name(argument), argument);
      break;
    case Subject::unit: {
      std::string unit = argument;
      if (unit.ends_with(".service")) unit.resize(unit.size() - 8);
      want(unit, mount_of(unit));
      break;
    }
    case Subject::pod: {
      for (const MountEntry& m : mounts) {
        const auto pod = kubelet_target(m.mount_point);
        if (is_fuse(m.fstype) && pod && pod->pod_uid == argument)
          want(mounter::unit_name(m.mount_point), m.mount_point);
      }
      auto units = list_units(host, settings);
      if (auto* error = std::get_if<std::string>(&units)) return std::move(*error);
      for (const auto& [name, info] : std::get<std::map<std::string, UnitInfo>>(units)) {
        const auto pod = kubelet_target_of_unit(name);
        if (pod && pod->pod_uid == argument) want(name, mount_of(name));
      }
      // A unit that failed is collected at once; the journal still knows it,
      // from systemd's messages about it (UNIT) and from its own output
      // (_SYSTEMD_UNIT).
      if (journal) {
        systemd::Units systemd = units_of(host, settings);
        for (const char* field : {"UNIT", "_SYSTEMD_UNIT"}) {
          const auto values = systemd.field_values(field);
          if (!values.done()) continue;
          for (const auto& name : journal_units_of_pod(values.value, argument)) want(name, mount_of(name));
        }
      }
      break;
    }
  }

  std::vector<std::string> names;
  for (const auto& w : wanted) names.push_back(w.first);
  auto shown = show_units(host, settings, names);
  if (auto* error = std::get_if<std::string>(&shown)) return std::move(*error);
  const auto& infos = std::get<std::map<std::string, UnitInfo>>(shown);

  std::vector<WhyUnit> report;
  for (const auto& [name, target] : wanted) {
    WhyUnit why;
    why.unit = name;
    why.target = target;
    why.pod = target ? kubelet_target(*target) : kubelet_target_of_unit(name);
    if (target && host::is_mounted(std::get<0>(table), *target)) {
      why.mount = host.probe(*target, probe_bound).state == host::Liveness::State::live ? MountState::live
                                                                                     : MountState::stale;
    }
    const auto info = infos.find(name);
    why.state = unit_state(info == infos.end() ? nullptr : &info->second);
    if (why.state != "gone") why.info = info->second;
    if (why.info) {
      auto rating = units_of(host, settings).exposure(name);
      if (!rating.done()) {
        why.exposure_note = "systemd-analyze security failed: " + rating.outcome.text;
      } else if (!rating.value.empty()) {
        why.exposure = std::move(rating.value);
      } else {
        why.exposure_note = "systemd-analyze security gave no rating";
      }
    }
    if (!journal) {
      why.journal_note = "the journal is not available on this node (systemd-journald is not running)";
    } else {
      auto lines = units_of(host, settings).messages(name, journal_line_count);
      if (!lines.done()) {
        why.journal_note = "cannot read the journal: " + lines.outcome.text;
      } else {
        why.journal_lines = std::move(lines.value);
        why.journal = why.journal_lines.empty() ? Journal::empty : Journal::lines;
        if (why.journal_lines.empty()) why.journal_note = "no journal entries for this unit";
      }
    }
    // A name made up from a target path that nothing on the node knows.
    const bool known = why.state != "gone" || why.mount != MountState::not_mounted || why.journal == Journal::lines;
    if (known || subject_of(argument) != Subject::pod) report.push_back(std::move(why));
  }
  return report;
}

std::vector<Check> run_checks(host::Host& host, const Settings& settings, const Prober& probe) {
  struct HostCheck {
    const char* name;
    Check (*run)(host::Host&, const Settings&);
  };
  constexpr std::array<HostCheck, 4> host_checks = {{{"systemd", check_systemd},
                                                     {"/dev/fuse", check_fuse},
                                                     {"mount program", check_mount_program},
                                                     {"mount propagation", check_propagation}}};
  std::vector<Check> checks = {check_namespace_entry(host, settings)};
  const bool host_reachable = checks.front().passed;
  for (const HostCheck& host_check : host_checks) {
    if (host_reachable) {
      checks.push_back(host_check.run(host, settings));
    } else {
      // Every host command would fail the same way; one fix is enough.
      checks.push_back({.name = host_check.name,
                        .detail = "not checked: no host command runs without namespace entry",
                        .fix = "make namespace entry work first"});
    }
  }
  checks.push_back(check_probe(probe));
  return checks;
}

}  // namespace orvex::diagnose
