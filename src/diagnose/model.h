// What orvex-csi-inspect knows about a node, and the pure functions that read
// host output into it and decide the verdicts. No I/O here.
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

// The unit properties the tool reads, comma-separated: its state, then
// each bound's as systemctl show reports it (systemd/unit_limits.h), then the
// signs of confinement; never
// Environment, EnvironmentFiles, ExecStart or anything else.
std::string unit_properties();

struct UnitInfo {
  std::string name;  // without ".service"
  std::string load_state;
  std::string active_state;
  std::string sub_state;
  std::string result;
  std::string main_pid;        // "0" when it has no main process
  std::string exec_main_code;  // CLD_* number: 1 exited, 2 killed, 3 dumped
  std::string exec_main_status;
  std::string since;  // StateChangeTimestamp as systemd prints it
  // The unit's bounds as systemctl show prints them, in each row's shown
  // form (bytes, a time span per second, a count, or "infinity"; the
  // slice's name), not as they were set.
  systemd::UnitLimits limits;
  // Signs of the driver's confinement, as systemd prints them.
  std::string no_new_privileges;        // "yes" or "no"
  std::string restrict_namespaces;      // "yes", "no" or the namespaces allowed
  std::string capability_bounding_set;  // "cap_sys_admin", space-separated
};

// A unit's `unit_properties` as systemd showed them; others are dropped.
UnitInfo unit_info(const systemd::Properties& properties);

// How the main process ended: "exit status 2", "signal 9 (SIGKILL)", or empty
// when it has not ended.
std::string main_exit(const UnitInfo& unit);

// The main process as an operator wants to see it: "PID 1234, running"
// while it runs, how it ended once it has ("exit status 2"), "-" when
// systemd says neither.
std::string main_process(const UnitInfo& unit);

// The unit's bounds that are not "infinity", in the syntax they are set in:
// "MemoryMax=256M", "MemoryHigh=1536M", "CPUQuota=50%", "TasksMax=64". A
// size is shown with the largest of K, M, G and T that divides it; a CPU
// quota that is no whole percentage as the time per second systemd gives.
std::vector<std::string> unit_bounds(const UnitInfo& unit);

// True when systemd holds the unit to the driver's confinement
// (systemd::confinement_properties), told by three of its signs: no new
// privileges, no new namespaces and CAP_SYS_ADMIN the only capability.
bool confined(const UnitInfo& unit);

using systemd::parse_exposure;

enum class MountState { live, stale, not_mounted };
std::string_view to_string(MountState state);

// "active", "failed", "inactive", "activating", ... as systemd says, or "gone"
// when systemd does not know the unit (collected, or never started).
std::string unit_state(const UnitInfo* unit);

// One line of `status`: a mount, a unit, or both.
struct StatusRow {
  std::string unit;
  std::optional<std::string> target;  // unknown for a unit without a mount
  std::optional<KubeletTarget> pod;
  MountState mount = MountState::not_mounted;
  std::string unit_state;
  std::string since;               // empty when unknown
  std::vector<std::string> flags;  // "stale", "no-unit", "no-mount", "failed"
};

// The FUSE mounts the tool reports: those whose unit (by unit_name of the
// mount point) is among `units`, those at a kubelet CSI target path, and
// those whose type or source names Orvex. Stacked mounts appear once.
std::vector<MountEntry> orvex_mounts(const std::vector<MountEntry>& table,
                                     const std::map<std::string, UnitInfo>& units);

// Joins mounts and units into rows and sets the flags. `live` answers for a
// mount point; `units` holds every Orvex unit systemd listed.
std::vector<StatusRow> build_status(const std::vector<MountEntry>& mounts, const std::map<std::string, bool>& live,
                                    const std::map<std::string, UnitInfo>& units);

// What `why` was asked about.
enum class Subject { target, unit, pod };
Subject subject_of(std::string_view argument);

// Unit names (without ".service") among the values of the journal's UNIT
// field that belong to pod `uid`.
std::vector<std::string> journal_units_of_pod(const std::vector<std::string>& field_values, std::string_view uid);

// The result of one `check`.
struct Check {
  std::string name;
  bool passed = false;
  bool skipped = false;
  std::string detail;
  std::string fix;  // empty when passed
};

// Mount points under `kubelet_dir` in the host's table that the driver's own
// table lacks, in the host table's order.
std::vector<std::string> missing_from_driver(const std::vector<MountEntry>& host, std::string_view own_table,
                                             std::string_view kubelet_dir, std::size_t& compared);

}  // namespace orvex::diagnose
