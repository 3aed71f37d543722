// How a volume's attributes and the operator's options combine into the
// bounds of its mount program's unit. The bounds themselves, their options,
// attributes and grammars, are rows of systemd/unit_limits.h. Pure: no I/O.
#pragma once

#include <map>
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

// `defaults` with each bound that `overrides` sets in its place.
UnitLimits with_overrides(UnitLimits defaults, UnitLimits overrides);

}  // namespace orvex::mounter
