// The bounds systemd puts on each mount program's unit: the one grammar of
// each value (used by the driver's options and by the volume attributes
// alike), the attributes through which a PersistentVolume overrides the
// operator's defaults (the bounds, and whether its unit is confined), and
// how the two combine. Pure: no I/O.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "mounter/mount_error.h"
#include "systemd/commands.h"

namespace orvex::mounter {

using systemd::UnitLimits;

enum class Bound { memory_max, memory_high, cpu_quota, tasks_max, slice };

// What a value of `bound` must be, for messages: in words, with an example.
std::string_view grammar(Bound bound);

// True when `value` is, whole, in the grammar of `bound`: a narrower one than
// systemd's own, so that every accepted value means one thing to systemd and
// to the kernel (systemd also takes "1G 512M", "1.5G" and " 5M", and starts a
// unit whose TasksMax the kernel then refuses to apply).
bool accepted(Bound bound, std::string_view value);

// The member of UnitLimits that carries `bound`.
std::string& member(UnitLimits& limits, Bound bound);

// The bounds that a volume's attributes memoryMax, memoryHigh, cpuQuota and
// tasksMax set, checked in that order (the first failure decides). A bound
// is present when its key is, empty or not. On an inline ephemeral volume
// each is refused: its attributes come from the pod, which must not lift
// the operator's bound.
std::variant<UnitLimits, MountError> volume_limits(const std::map<std::string, std::string>& attributes,
                                                   bool ephemeral);

// The volume's attribute hardenUnit: "true" or "false" in place of the
// operator's --harden-units for its mount program's unit (systemd/commands.h
// confinement_properties); nullopt when the key is absent. A present key
// with any other value is refused, empty included, and so is the key on an
// inline ephemeral volume, as the bounds are: a pod must not lift the
// confinement the operator chose.
inline constexpr std::string_view harden_unit_attribute = "hardenUnit";
std::variant<std::optional<bool>, MountError> volume_confinement(const std::map<std::string, std::string>& attributes,
                                                                 bool ephemeral);

// `defaults` with each bound that `overrides` sets in its place.
UnitLimits with_overrides(UnitLimits defaults, UnitLimits overrides);

}  // namespace orvex::mounter
