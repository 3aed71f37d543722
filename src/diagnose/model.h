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

// The Orvex service names (without ".service") in `systemctl list-units
// --plain --no-legend` output, in order.
std::vector<std::string> parse_unit_list(std::string_view output);

// The unit properties the tool reads; never Environment, EnvironmentFiles,
// ExecStart or anything else.
inline constexpr std::string_view unit_properties =
    "Id,LoadState,ActiveState,SubState,Result,ExecMainCode,ExecMainStatus,StateChangeTimestamp,"
    "MemoryMax,MemoryHigh,CPUQuotaPerSecUSec,TasksMax,Slice,NoNewPrivileges,RestrictNamespaces,CapabilityBoundingSet";

struct UnitInfo {
  std::string name;  // without ".service"
  std::string load_state;
  std::string active_state;
  std::string sub_state;
  std::string result;
  std::string exec_main_code;  // CLD_* number: 1 exited, 2 killed, 3 dumped
  std::string exec_main_status;
  std::string since;  // StateChangeTimestamp as systemd prints it
  // The unit's bounds as systemd prints them: bytes, a time span per second,
  // a count, or "infinity".
  std::string memory_max;
  std::string memory_high;
  std::string cpu_quota_per_sec;
  std::string tasks_max;
  std::string slice;
  // Signs of the driver's confinement, as systemd prints them.
  std::string no_new_privileges;        // "yes" or "no"
  std::string restrict_namespaces;      // "yes", "no" or the namespaces allowed
  std::string capability_bounding_set;  // "cap_sys_admin", space-separated
};

// `systemctl show -p <unit_properties> a.service b.service ...` output: one
// block per unit, blank-line separated, keyed by unit name. Properties other
// than the ones asked for are dropped.
std::map<std::string, UnitInfo> parse_unit_show(std::string_view output);

// How the main process ended: "exit status 2", "signal 9 (SIGKILL)", or empty
// when it has not ended.
std::string main_exit(const UnitInfo& unit);

// The unit's bounds that are not "infinity", in the syntax they are set in:
// "MemoryMax=256M", "MemoryHigh=1536M", "CPUQuota=50%", "TasksMax=64". A
// size is shown with the largest of K, M, G and T that divides it; a CPU
// quota that is no whole percentage as the time per second systemd gives.
std::vector<std::string> unit_bounds(const UnitInfo& unit);

// True when systemd holds the unit to the driver's confinement
// (systemd::confinement_properties), told by three of its signs: no new
// privileges, no new namespaces and CAP_SYS_ADMIN the only capability.
bool confined(const UnitInfo& unit);

// The rating that `systemd-analyze security` ends with ("Overall exposure
// level for <unit>.service: 4.0 OK"), as "4.0 OK"; nullopt when the output
// has none.
std::optional<std::string> parse_exposure(std::string_view output);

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

// Unit names (without ".service") in `journalctl --field=UNIT` output that
// belong to pod `uid`.
std::vector<std::string> journal_units_of_pod(std::string_view field_output, std::string_view uid);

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
