#include "diagnose/model.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <set>

#include "host/mount_table.h"
#include "mounter/unit_name.h"
#include "systemd/journal.h"

namespace orvex::diagnose {
namespace {

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

bool active_like(std::string_view state) {
  return state == "active" || state == "activating" || state == "reloading" || state == "deactivating";
}

std::string_view strip_service(std::string_view name) {
  constexpr std::string_view suffix = ".service";
  return name.ends_with(suffix) ? name.substr(0, name.size() - suffix.size()) : name;
}

bool is_orvex_service(std::string_view name) {
  return name.starts_with(mounter::unit_prefix) && name.ends_with(".service");
}

}  // namespace

bool is_fuse(std::string_view fstype) { return fstype == "fuse" || fstype.starts_with("fuse."); }

bool is_under(std::string_view path, std::string_view dir) {
  while (dir.size() > 1 && dir.ends_with('/')) dir.remove_suffix(1);
  if (dir == "/") return path.starts_with('/');
  return path == dir || (path.starts_with(dir) && path[dir.size()] == '/');
}

std::string unit_properties() {
  std::string properties =
      "Id,LoadState,ActiveState,SubState,Result,MainPID,ExecMainCode,ExecMainStatus,StateChangeTimestamp";
  for (const systemd::Bound& bound : systemd::bounds) properties += "," + std::string(bound.shown_property);
  return properties + ",NoNewPrivileges,RestrictNamespaces,CapabilityBoundingSet";
}

UnitInfo unit_info(const systemd::Properties& properties) {
  const auto value = [&properties](std::string_view name) { return std::string(systemd::property(properties, name)); };
  UnitInfo info{.name = std::string(strip_service(systemd::property(properties, "Id"))),
                .load_state = value("LoadState"),
                .active_state = value("ActiveState"),
                .sub_state = value("SubState"),
                .result = value("Result"),
                .main_pid = value("MainPID"),
                .exec_main_code = value("ExecMainCode"),
                .exec_main_status = value("ExecMainStatus"),
                .since = value("StateChangeTimestamp")};
  for (const systemd::Bound& bound : systemd::bounds) info.limits.*bound.member = value(bound.shown_property);
  info.no_new_privileges = value("NoNewPrivileges");
  info.restrict_namespaces = value("RestrictNamespaces");
  info.capability_bounding_set = value("CapabilityBoundingSet");
  return info;
}

bool confined(const UnitInfo& unit) {
  return unit.no_new_privileges == "yes" && unit.restrict_namespaces == "yes" &&
         unit.capability_bounding_set == "cap_sys_admin";
}

namespace {

// A whole number of decimal digits alone.
std::optional<std::uint64_t> whole_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string size_text(std::string_view bytes) {
  const auto value = whole_number(bytes);
  if (!value || *value == 0) return std::string(bytes);
  std::uint64_t shown = *value;
  std::string_view suffix;
  for (const std::string_view next : {"K", "M", "G", "T"}) {
    if (shown % 1024 != 0) break;
    shown /= 1024;
    suffix = next;
  }
  return std::to_string(shown) + std::string(suffix);
}

// systemd's time span ("500ms", "1.500000s", "2min 3.450000s") in
// microseconds.
std::optional<std::uint64_t> span_usec(std::string_view text) {
  struct Unit {
    std::string_view name;
    std::uint64_t usec;
  };
  constexpr std::array<Unit, 9> units = {{{"y", 31557600000000},
                                          {"month", 2629800000000},
                                          {"w", 604800000000},
                                          {"d", 86400000000},
                                          {"h", 3600000000},
                                          {"min", 60000000},
                                          {"s", 1000000},
                                          {"ms", 1000},
                                          {"us", 1}}};
  std::uint64_t total = 0;
  for (const std::string_view part : split(text, ' ')) {
    const std::size_t digits = part.find_first_not_of("0123456789.");
    if (digits == 0 || digits == std::string_view::npos) return std::nullopt;
    const std::string_view number = part.substr(0, digits);
    const auto unit = std::find_if(units.begin(), units.end(),
                                   [&](const Unit& u) { return u.name == part.substr(digits); });
    if (unit == units.end()) return std::nullopt;
    const std::size_t dot = number.find('.');
    const auto whole = whole_number(number.substr(0, dot));
    if (!whole) return std::nullopt;
    total += *whole * unit->usec;
    if (dot != std::string_view::npos) {
      std::uint64_t scale = unit->usec;
      for (const char c : number.substr(dot + 1)) {
        if (c < '0' || c > '9') return std::nullopt;
        scale /= 10;
        total += static_cast<std::uint64_t>(c - '0') * scale;
      }
    }
  }
  return total;
}

}  // namespace

std::vector<std::string> unit_bounds(const UnitInfo& unit) {
  std::vector<std::string> shown;
  for (const systemd::Bound& bound : systemd::bounds) {
    const std::string& value = unit.limits.*bound.member;
    if (value.empty() || value == "infinity") continue;
    const std::string property(bound.property);
    switch (bound.shown) {
      case systemd::Shown::size:
        shown.push_back(property + "=" + size_text(value));
        break;
      case systemd::Shown::time_per_second: {
        // One second of CPU time per second is 100%.
        const auto usec = span_usec(value);
        shown.push_back(usec && *usec % 10000 == 0 ? property + "=" + std::to_string(*usec / 10000) + "%"
                                                   : std::string(bound.shown_property) + "=" + value);
        break;
      }
      case systemd::Shown::count:
        shown.push_back(property + "=" + value);
        break;
      case systemd::Shown::name:
        // The slice has a row of its own in what the tool shows.
        break;
    }
  }
  return shown;
}

std::string main_exit(const UnitInfo& unit) {
  return systemd::describe_exit(unit.exec_main_code, unit.exec_main_status);
}

std::string main_process(const UnitInfo& unit) {
  // systemd keeps the last end's code while a restarted program runs: the
  // PID, when there is one, is what is true now.
  if (!unit.main_pid.empty() && unit.main_pid != "0") return "PID " + unit.main_pid + ", running";
  const std::string ended = main_exit(unit);
  return ended.empty() ? "-" : ended;
}

std::string_view to_string(MountState state) {
  switch (state) {
    case MountState::live:
      return "live";
    case MountState::stale:
      return "stale";
    case MountState::not_mounted:
      break;
  }
  return "not-mounted";
}

std::string unit_state(const UnitInfo* unit) {
  if (unit == nullptr || unit->active_state.empty()) return "gone";
  if (unit->load_state == "not-found" && unit->active_state == "inactive") return "gone";
  return unit->active_state;
}

std::vector<MountEntry> orvex_mounts(const std::vector<MountEntry>& table,
                                     const std::map<std::string, UnitInfo>& units) {
  std::vector<MountEntry> mounts;
  std::set<std::string> seen;
  for (const MountEntry& entry : table) {
    if (!is_fuse(entry.fstype) || seen.contains(entry.mount_point)) continue;
    const bool named_orvex = entry.fstype.starts_with("fuse.orvex") || entry.source.starts_with("orvex");
    if (named_orvex || kubelet_target(entry.mount_point) || units.contains(mounter::unit_name(entry.mount_point))) {
      seen.insert(entry.mount_point);
      mounts.push_back(entry);
    }
  }
  return mounts;
}

std::vector<StatusRow> build_status(const std::vector<MountEntry>& mounts, const std::map<std::string, bool>& live,
                                    const std::map<std::string, UnitInfo>& units) {
  std::vector<StatusRow> rows;
  std::set<std::string> matched;
  for (const MountEntry& mount : mounts) {
    StatusRow row;
    row.unit = mounter::unit_name(mount.mount_point);
    row.target = mount.mount_point;
    row.pod = kubelet_target(mount.mount_point);
    const auto is_live = live.find(mount.mount_point);
    row.mount = is_live == live.end() || is_live->second ? MountState::live : MountState::stale;
    const auto unit = units.find(row.unit);
    const UnitInfo* info = unit == units.end() ? nullptr : &unit->second;
    if (info != nullptr) matched.insert(row.unit);
    row.unit_state = unit_state(info);
    if (info != nullptr) row.since = info->since;
    if (row.mount == MountState::stale) row.flags.emplace_back("stale");
    if (!active_like(row.unit_state)) row.flags.emplace_back("no-unit");
    if (row.unit_state == "failed") row.flags.emplace_back("failed");
    rows.push_back(std::move(row));
  }
  for (const auto& [name, info] : units) {
    if (matched.contains(name)) continue;
    StatusRow row;
    row.unit = name;
    row.pod = kubelet_target_of_unit(name);
    row.unit_state = unit_state(&info);
    row.since = info.since;
    if (active_like(row.unit_state)) row.flags.emplace_back("no-mount");
    if (row.unit_state == "failed") row.flags.emplace_back("failed");
    rows.push_back(std::move(row));
  }
  return rows;
}

Subject subject_of(std::string_view argument) {
  if (argument.starts_with('/')) return Subject::target;
  if (argument.starts_with(mounter::unit_prefix)) return Subject::unit;
  return Subject::pod;
}

std::vector<std::string> journal_units_of_pod(const std::vector<std::string>& field_values, std::string_view uid) {
  std::set<std::string> units;
  for (const std::string_view line : field_values) {
    if (!is_orvex_service(line)) continue;
    const auto pod = kubelet_target_of_unit(line);
    if (pod && pod->pod_uid == uid) units.insert(std::string(strip_service(line)));
  }
  return {units.begin(), units.end()};
}

std::vector<std::string> missing_from_driver(const std::vector<MountEntry>& host, std::string_view own_table,
                                             std::string_view kubelet_dir, std::size_t& compared) {
  std::vector<std::string> missing;
  std::set<std::string> seen;
  compared = 0;
  for (const MountEntry& entry : host) {
    if (!is_under(entry.mount_point, kubelet_dir) || !seen.insert(entry.mount_point).second) continue;
    ++compared;
    if (!host::is_mounted(own_table, entry.mount_point)) missing.push_back(entry.mount_point);
  }
  return missing;
}

}  // namespace orvex::diagnose
