// How a volume's attributes and the operator's options combine into the
// bounds of its mount program's unit, and whether that unit is confined. The
// bounds themselves, their options, attributes and grammars, are rows of
// systemd/unit_limits.h. Pure: no I/O.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>

#include "mounter/mount_error.h"
#include "systemd/unit_limits.h"

namespace orvex::mounter {

using systemd::UnitLimits;

// The bounds that a volume's attributes set (each row's attribute, checked
// in the order of the rows: the first failure decides). A bound is present
// when its key is, empty or not. On an inline ephemeral volume each is
// refused: its attributes come from the pod, which must not lift the
// operator's bound.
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
