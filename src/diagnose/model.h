// What orvex-csi-inspect knows about a node (the mount table, read by the
// host layer; the units, as the systemd layer answers for them), and the pure
// functions that decide the verdicts. No I/O here, and no systemd text.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/mount_table.h"
#include "kubelet/target.h"
#include "systemd/unit_limits.h"
#include "systemd/units.h"

namespace orvex::diagnose {

using kubelet::KubeletTarget;
using kubelet::kubelet_target;
using kubelet::kubelet_target_of_unit;

using host::MountEntry;
using host::parse_mountinfo;

// "fuse" and "fuse.<subtype>" (the mount program is a FUSE server).
bool is_fuse(std::string_view fstype);

// True when `path` is `dir` or lies below it, component-wise.
bool is_under(std::string_view path, std::string_view dir);

// What systemd says of a unit (systemd::Units::status).
using UnitInfo = systemd::UnitStatus;

// The main process as an operator wants to see it: "PID 1234, running"
// while it runs, how it ended once it has ("exit status 2"), "-" when
// systemd says neither.
std::string main_process(const UnitInfo& unit);

// The unit's bounds that systemd holds it to, in the syntax they are set in:
// "MemoryMax=256M", "MemoryHigh=1536M", "CPUQuota=50%", "TasksMax=64". A
// size is shown with the largest of K, M, G and T that divides it; a CPU
// quota that is no whole percentage as the microseconds per second
// ("CPUQuotaPerSecUSec=1500us"). Unlimited and unread bounds, and the slice
// (which has a row of its own), are left out.
std::vector<std::string> unit_bounds(const UnitInfo& unit);

enum class MountState { live, stale, not_mounted };
std::string_view to_string(MountState state);

// "active", "failed", "inactive", "activating", ... as systemd says, or "gone"
// when systemd does not know the unit (collected, or never started).
std::string unit_state(const UnitInfo* unit);

// Whether the unit serves its mount or is about to: active, or on its way
// into or out of that state.
bool active_like(const UnitInfo& unit);

// A mount that several targets share: the mount program's own mount at
// kubelet::shared_directory, and the targets bound to it (bind mounts of one
// mount share its device).
struct SharedMount {
  std::string unit;       // mounter::shared_unit_name
  std::string directory;  // where its program mounted it
  std::vector<std::string> targets;  // each once, in the table's order
};

// The shared mounts in `table`, in the order of their directories. A mount
// stacked on a shared directory replaces the one below it.
std::vector<SharedMount> shared_mounts(const std::vector<MountEntry>& table, std::string_view kubelet_dir);

// The shared mount of which `path` is the directory or a target; nullptr
// for none.
const SharedMount* shared_mount_of(const std::vector<SharedMount>& shared, std::string_view path);

// One line of `status`: a mount, a unit, or both.
struct StatusRow {
  std::string unit;
  std::optional<std::string> target;  // unknown for a unit without a mount
  std::optional<KubeletTarget> pod;
  MountState mount = MountState::not_mounted;
  std::string unit_state;
  std::string since;               // empty when unknown
  std::vector<std::string> flags;  // "stale", "no-unit", "no-mount", "failed"
  // A shared mount's targets (`target` is its directory); empty for a mount
  // of one target.
  std::vector<std::string> shared_targets;
};

// The FUSE mounts of one target each that the tool reports: those whose
// unit (by unit_name of the mount point) is among `units`, those at a
// kubelet CSI target path, and those whose type or source names Orvex; not
// the directories and targets of `shared`. Stacked mounts appear once.
std::vector<MountEntry> orvex_mounts(const std::vector<MountEntry>& table, const std::vector<SharedMount>& shared,
                                     const std::map<std::string, UnitInfo>& units);

// Joins mounts, shared mounts and units into rows and sets the flags: a
// shared mount is one row, its unit's. `live` answers for a mount point (a
// shared mount's directory); `units` holds every Orvex unit systemd listed.
std::vector<StatusRow> build_status(const std::vector<MountEntry>& mounts, const std::vector<SharedMount>& shared,
                                    const std::map<std::string, bool>& live,
                                    const std::map<std::string, UnitInfo>& units);

// What `why` was asked about.
enum class Subject { target, unit, pod };
Subject subject_of(std::string_view argument);

// The units among `units` (bare names) whose names tell that they are of pod
// `uid`'s targets, each once, in order.
std::vector<std::string> units_of_pod(const std::vector<std::string>& units, std::string_view uid);

// The result of one `check`.
struct Check {
  std::string name;
  bool passed = false;
  bool skipped = false;
  std::string detail;
  std::string fix;  // empty when passed
};

// Mount points under any of `directories` (each one of them included) in
// the host's table that the driver's own table lacks, in the host table's
// order; `compared` counts the mount points looked for.
std::vector<std::string> missing_from_driver(const std::vector<MountEntry>& host, std::string_view own_table,
                                             const std::vector<std::string>& directories, std::size_t& compared);

}  // namespace orvex::diagnose
