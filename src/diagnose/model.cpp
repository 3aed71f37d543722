/*
 * Classifies a node's mount table and systemd units into what the inspector reports. shared_mounts
 * finds share directories under the kubelet's shared root and the targets bound from them.
 * orvex_mounts then picks the other Orvex FUSE mounts, and build_status joins both with the unit
 * map into rows, ending with units no mount claims. The other functions format a unit's limits and
 * main process, classify why's argument, pick a pod's units, and list host mounts missing from the
 * driver's own table.
 */
#include "diagnose/model.h"

#include <algorithm>
#include <cstdint>
#include <set>

#include "host/mount_table.h"
#include "mounter/unit_name.h"

namespace orvex::diagnose {
namespace {

// In these states a unit may still hold its mount; failed, inactive and any other state do not
// count.
bool active_like_state(systemd::ActiveState state) {
  using systemd::ActiveState;
  return state == ActiveState::active || state == ActiveState::activating || state == ActiveState::reloading ||
         state == ActiveState::deactivating;
}

bool failed(const UnitInfo* unit) {
  return unit != nullptr && unit->known && unit->state == systemd::ActiveState::failed;
}

}  // namespace

// Subtypes such as fuse.orvex match, but fuseblk does not.
bool is_fuse(std::string_view fstype) { return fstype == "fuse" || fstype.starts_with("fuse."); }

// Trailing slashes come off dir, and a match needs '/' right after it. So with dir
// /var/lib/kubelet/, /var/lib/kubelet/pods matches but /var/lib/kubeletx does not.
// path[dir.size()] is in range because path != dir makes path longer.
bool is_under(std::string_view path, std::string_view dir) {
  while (dir.size() > 1 && dir.ends_with('/')) dir.remove_suffix(1);
  if (dir == "/") return path.starts_with('/');
  return path == dir || (path.starts_with(dir) && path[dir.size()] == '/');
}

namespace {

// Divides by 1024 only while exact: 2147483648 gives 2G, 1536 stays 1536, 0 stays 0, and 2^50
// stops at 1024T.
std::string size_text(std::uint64_t bytes) {
  std::uint64_t shown = bytes;
  std::string_view suffix;
  for (const std::string_view next : {"K", "M", "G", "T"}) {
    if (shown == 0 || shown % 1024 != 0) break;
    shown /= 1024;
    suffix = next;
  }
  return std::to_string(shown) + std::string(suffix);
}

}  // namespace

std::vector<std::string> unit_bounds(const UnitInfo& unit) {
  std::vector<std::string> shown;
  // unit.limits is read by the same index as systemd::bounds, and only Held amounts are shown.
  for (std::size_t i = 0; i < systemd::bounds.size(); ++i) {
    const systemd::Bound& bound = systemd::bounds[i];
    const systemd::Held& held = unit.limits[i];
    if (held.kind != systemd::Held::Kind::amount) continue;
    const std::string property(bound.property);
    switch (bound.shown) {
      case systemd::Shown::size:
        shown.push_back(property + "=" + size_text(held.amount));
        break;
      // The amount is in microseconds per second. So 250000 shows as 25%, while 12345, not a whole
      // percent, shows under shown_property as 12345us.
      case systemd::Shown::time_per_second:
        // One second of CPU time per second is 100%.
        shown.push_back(held.amount % 10000 == 0
                            ? property + "=" + std::to_string(held.amount / 10000) + "%"
                            : std::string(bound.shown_property) + "=" + std::to_string(held.amount) + "us");
        break;
      case systemd::Shown::count:
        shown.push_back(property + "=" + std::to_string(held.amount));
        break;
      case systemd::Shown::name:
        break;
    }
  }
  return shown;
}

std::string main_process(const UnitInfo& unit) {
  // systemd keeps the last end's code while a restarted program runs: the
  // PID, when there is one, is what is true now.
  if (unit.main_pid != 0) return "PID " + std::to_string(unit.main_pid) + ", running";
  return unit.main_exit.empty() ? "-" : unit.main_exit;
}

std::string_view to_string(MountState state) {
  switch (state) {
    case MountState::live:
      return "live";
    case MountState::stale:
      return "stale";
    case MountState::not_mounted:
      // not_mounted falls through to the return below, which also answers for any value outside
      // the enum.
      break;
  }
  return "not-mounted";
}

std::string unit_state(const UnitInfo* unit) {
  // A unit systemd does not know is "gone" whatever its recorded state, and main's why compares
  // against this text.
  if (unit == nullptr || !unit->known) return "gone";
  return std::string(systemd::to_string(unit->state));
}

bool active_like(const UnitInfo& unit) { return unit.known && active_like_state(unit.state); }

std::vector<SharedMount> shared_mounts(const std::vector<MountEntry>& table, std::string_view kubelet_dir) {
  const std::string root = kubelet::shared_root(kubelet_dir) + "/";
  std::vector<SharedMount> shared;
  std::map<std::string, std::string> device_of;  // directory -> the device of its topmost mount
  for (const MountEntry& entry : table) {
    if (!entry.mount_point.starts_with(root)) continue;
    const std::string_view digest = std::string_view(entry.mount_point).substr(root.size());
    if (!mounter::is_share_digest(digest)) continue;
    // Each share directory is listed once, in table order. device_of is overwritten by every later
    // entry at that directory, so it ends with the device of the last, topmost mount.
    if (!device_of.contains(entry.mount_point)) {
      shared.push_back({mounter::shared_unit_name(digest), entry.mount_point, {}});
    }
    device_of[entry.mount_point] = entry.device;
  }
  // Any other mount point with that device counts as a target bound from the share, recorded once
  // per share.
  for (const MountEntry& entry : table) {
    for (SharedMount& mount : shared) {
      if (entry.mount_point == mount.directory || entry.device != device_of[mount.directory]) continue;
      if (std::find(mount.targets.begin(), mount.targets.end(), entry.mount_point) == mount.targets.end()) {
        mount.targets.push_back(entry.mount_point);
      }
    }
  }
  return shared;
}

const SharedMount* shared_mount_of(const std::vector<SharedMount>& shared, std::string_view path) {
  for (const SharedMount& mount : shared) {
    if (mount.directory == path ||
        std::find(mount.targets.begin(), mount.targets.end(), path) != mount.targets.end()) {
      return &mount;
    }
  }
  return nullptr;
}

std::vector<MountEntry> orvex_mounts(const std::vector<MountEntry>& table, const std::vector<SharedMount>& shared,
                                     const std::map<std::string, UnitInfo>& units) {
  std::vector<MountEntry> mounts;
  std::set<std::string> seen;
  for (const MountEntry& entry : table) {
    // Shares and their targets are left to the shared rows, and a repeated mount point is kept
    // once.
    if (!is_fuse(entry.fstype) || seen.contains(entry.mount_point) || shared_mount_of(shared, entry.mount_point)) {
      continue;
    }
    const bool named_orvex = entry.fstype.starts_with("fuse.orvex") || entry.source.starts_with("orvex");
    // An entry is kept if its type or source names orvex, if it sits at a kubelet target, or if a
    // known unit has the name this path would get.
    if (named_orvex || kubelet_target(entry.mount_point) || units.contains(mounter::unit_name(entry.mount_point))) {
      seen.insert(entry.mount_point);
      mounts.push_back(entry);
    }
  }
  return mounts;
}

namespace {

// A row of a mount, its unit's state and the flags they call for.
StatusRow mount_row(std::string unit, const std::string& mount_point, const std::map<std::string, bool>& live,
                    const std::map<std::string, UnitInfo>& units) {
  StatusRow row;
  row.unit = std::move(unit);
  row.target = mount_point;
  const auto is_live = live.find(mount_point);
  // A mount point missing from live counts as live; only an explicit false makes it stale.
  row.mount = is_live == live.end() || is_live->second ? MountState::live : MountState::stale;
  const auto found = units.find(row.unit);
  const UnitInfo* info = found == units.end() ? nullptr : &found->second;
  row.unit_state = unit_state(info);
  if (info != nullptr) row.since = info->since;
  if (row.mount == MountState::stale) row.flags.emplace_back("stale");
  // A unit that is missing or not active-like gets no-unit, so a failed unit carries both no-unit
  // and failed.
  if (info == nullptr || !active_like(*info)) row.flags.emplace_back("no-unit");
  if (failed(info)) row.flags.emplace_back("failed");
  return row;
}

}  // namespace

std::vector<StatusRow> build_status(const std::vector<MountEntry>& mounts, const std::vector<SharedMount>& shared,
                                    const std::map<std::string, bool>& live,
                                    const std::map<std::string, UnitInfo>& units) {
  std::vector<StatusRow> rows;
  std::set<std::string> matched;
  // Rows come shares first, then Orvex mounts, then units that neither claimed, as collected in
  // matched.
  for (const SharedMount& mount : shared) {
    StatusRow row = mount_row(mount.unit, mount.directory, live, units);
    row.shared_targets = mount.targets;
    matched.insert(row.unit);
    rows.push_back(std::move(row));
  }
  for (const MountEntry& mount : mounts) {
    StatusRow row = mount_row(mounter::unit_name(mount.mount_point), mount.mount_point, live, units);
    row.pod = kubelet_target(mount.mount_point);
    matched.insert(row.unit);
    rows.push_back(std::move(row));
  }
  // A leftover unit gets no-mount only while it is active-like, so an inactive one has no flag at
  // all.
  for (const auto& [name, info] : units) {
    if (matched.contains(name)) continue;
    StatusRow row;
    row.unit = name;
    row.pod = kubelet_target_of_unit(name);
    row.unit_state = unit_state(&info);
    row.since = info.since;
    if (active_like(info)) row.flags.emplace_back("no-mount");
    if (failed(&info)) row.flags.emplace_back("failed");
    rows.push_back(std::move(row));
  }
  return rows;
}

Subject subject_of(std::string_view argument) {
  // A leading / means a target path, then a unit prefix means a unit, and anything else is taken
  // as a pod UID.
  if (argument.starts_with('/')) return Subject::target;
  if (argument.starts_with(mounter::unit_prefix)) return Subject::unit;
  return Subject::pod;
}

std::vector<std::string> units_of_pod(const std::vector<std::string>& units, std::string_view uid) {
  std::vector<std::string> found;
  for (const std::string& unit : units) {
    const auto pod = kubelet_target_of_unit(unit);
    // Input order is kept, and a repeated unit is listed once.
    if (pod && pod->pod_uid == uid && std::find(found.begin(), found.end(), unit) == found.end()) {
      found.push_back(unit);
    }
  }
  return found;
}

std::vector<std::string> missing_from_driver(const std::vector<MountEntry>& host, std::string_view own_table,
                                             const std::vector<std::string>& directories, std::size_t& compared) {
  std::vector<std::string> missing;
  std::set<std::string> seen;
  // compared is reset even for an empty table, and ends as the number of distinct mount points
  // checked.
  compared = 0;
  for (const MountEntry& entry : host) {
    const bool wanted = std::any_of(directories.begin(), directories.end(),
                                    [&](const std::string& dir) { return is_under(entry.mount_point, dir); });
    if (!wanted || !seen.insert(entry.mount_point).second) continue;
    ++compared;
    // Each checked mount point absent from own_table is reported, in host table order.
    if (!host::is_mounted(own_table, entry.mount_point)) missing.push_back(entry.mount_point);
  }
  return missing;
}

}  // namespace orvex::diagnose
