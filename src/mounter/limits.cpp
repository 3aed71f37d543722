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
    if (bound.attribute.empty()) continue;
    const std::string name(bound.attribute);
    const auto it = attributes.find(name);
    if (it == attributes.end()) continue;
    if (ephemeral) {
      return InvalidArgument{name +
                             " cannot be set on an inline ephemeral volume: its attributes come from the pod, and this "
                             "one would change the bound the operator puts on the mount program. Use a "
                             "PersistentVolume, whose attributes an administrator owns."};
    }
    if (!bound.accepted(it->second)) {
      return InvalidArgument{name + " must be " + std::string(bound.grammar) + ", got " + quoted_form(it->second)};
    }
    limits.*bound.member = it->second;
  }
  return limits;
}

UnitLimits with_overrides(UnitLimits defaults, UnitLimits overrides) {
  for (const Bound& bound : bounds) {
    std::string& given = overrides.*bound.member;
    if (!given.empty()) defaults.*bound.member = std::move(given);
  }
  return defaults;
}

}  // namespace orvex::mounter
