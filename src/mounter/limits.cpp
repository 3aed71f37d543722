/*
 * Turns a volume's attributes into the bounds and the confinement choice for its mount program's
 * unit, then lays them over the operator's defaults. volume_limits and volume_confinement both
 * refuse their keys on an inline ephemeral volume before they look at any value, and
 * with_overrides merges the result field by field.
 */
#include "mounter/limits.h"

#include <utility>

#include "util/quoted.h"

namespace orvex::mounter {

using systemd::Bound;
using systemd::bounds;

std::variant<UnitLimits, MountError> volume_limits(const std::map<std::string, std::string>& attributes,
                                                   bool ephemeral) {
  UnitLimits limits;
  for (const Bound& bound : bounds) {
    // Rows without an attribute name are bounds a volume cannot set, so they are never looked up.
    if (bound.attribute.empty()) continue;
    const std::string name(bound.attribute);
    const auto it = attributes.find(name);
    if (it == attributes.end()) continue;
    // This check comes before the value check, so an ephemeral volume is refused even with a valid
    // value. The first present row, in bounds order, decides the message.
    if (ephemeral) {
      return InvalidArgument{name +
                             " cannot be set on an inline ephemeral volume: its attributes come from the pod, and this "
                             "one would change the bound the operator puts on the mount program. Use a "
                             "PersistentVolume, whose attributes an administrator owns."};
    }
    if (!bound.accepted(it->second)) {
      return InvalidArgument{name + " must be " + std::string(bound.grammar) + ", got " + quoted_form(it->second)};
    }
    // Writes through the row's pointer to member, so each row fills only its own field; fields of
    // absent keys stay empty.
    limits.*bound.member = it->second;
  }
  return limits;
}

std::variant<std::optional<bool>, MountError> volume_confinement(const std::map<std::string, std::string>& attributes,
                                                                 bool ephemeral) {
  const auto it = attributes.find(std::string(harden_unit_attribute));
  if (it == attributes.end()) return std::optional<bool>();
  const std::string name(harden_unit_attribute);
  if (ephemeral) {
    return InvalidArgument{name +
                           " cannot be set on an inline ephemeral volume: its attributes come from the pod, and this "
                           "one would change the confinement the operator puts on the mount program. Use a "
                           "PersistentVolume, whose attributes an administrator owns."};
  }
  // The match is exact and case-sensitive: "True", "1" and "" are all refused.
  if (it->second != "true" && it->second != "false") {
    return InvalidArgument{name + " must be true or false, in lower case, got " + quoted_form(it->second)};
  }
  return std::optional<bool>(it->second == "true");
}

UnitLimits with_overrides(UnitLimits defaults, UnitLimits overrides) {
  for (const Bound& bound : bounds) {
    std::string& given = overrides.*bound.member;
    // An empty field keeps the default, whether it was never set or was set from a key present
    // with an empty value. With default "a", an empty override gives "a" and override "b" gives
    // "b".
    if (!given.empty()) defaults.*bound.member = std::move(given);
  }
  return defaults;
}

}  // namespace orvex::mounter
