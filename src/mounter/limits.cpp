#include "mounter/limits.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "util/quoted.h"

namespace orvex::mounter {
namespace {

// The kernel's pids.max takes no more than this (PID_MAX_LIMIT); systemd
// would take a larger TasksMax and leave the unit without any.
constexpr std::uint64_t max_tasks = 4194304;
// Ten thousand CPUs: beyond any machine, and well inside what systemd and
// the kernel's cpu.max hold.
constexpr std::uint64_t max_cpu_percent = 1000000;
// systemd's limit on a unit name, suffix included.
constexpr std::size_t max_unit_name = 255;

struct Attribute {
  std::string_view name;
  Bound bound;
};
constexpr std::array<Attribute, 4> attributes_in_order = {{
    {"memoryMax", Bound::memory_max},
    {"memoryHigh", Bound::memory_high},
    {"cpuQuota", Bound::cpu_quota},
    {"tasksMax", Bound::tasks_max},
}};

// A whole number above 0 in decimal digits without a leading zero, that
// fits 64 bits.
std::optional<std::uint64_t> whole(std::string_view text) {
  if (text.empty() || text.front() == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// "N%" with N from 1 to `most`.
bool percentage(std::string_view text, std::uint64_t most) {
  if (!text.ends_with('%')) return false;
  const auto value = whole(text.substr(0, text.size() - 1));
  return value && *value <= most;
}

bool memory_size(std::string_view text) {
  if (text == "infinity") return true;
  if (text.ends_with('%')) return percentage(text, 100);
  std::uint64_t factor = 1;
  if (!text.empty()) {
    const std::string_view suffixes = "KMGT";
    if (const auto at = suffixes.find(text.back()); at != std::string_view::npos) {
      for (std::size_t i = 0; i <= at; ++i) factor *= 1024;
      text.remove_suffix(1);
    }
  }
  const auto value = whole(text);
  return value && *value <= std::numeric_limits<std::uint64_t>::max() / factor;
}

bool unit_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '_' ||
         c == '.' || c == '\\' || c == '-';
}

// systemd's grammar of a slice name: a unit name whose dashes each separate
// two parts of the slice's path (a-b.slice lies in a.slice). The root slice
// "-.slice" holds no services.
bool slice_name(std::string_view text) {
  if (text.size() > max_unit_name || !text.ends_with(".slice")) return false;
  const std::string_view prefix = text.substr(0, text.size() - 6);
  if (prefix.empty() || prefix.front() == '-' || prefix.back() == '-') return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (!unit_name_character(prefix[i])) return false;
    if (prefix[i] == '-' && prefix[i + 1] == '-') return false;
  }
  return true;
}

}  // namespace

std::string_view grammar(Bound bound) {
  switch (bound) {
    case Bound::memory_max:
    case Bound::memory_high:
      return "a size in bytes above 0 with an optional K, M, G or T suffix (powers of 1024), a whole percentage of "
             "the node's memory from 1% to 100%, or infinity, such as 512M";
    case Bound::cpu_quota:
      return "a whole percentage of one CPU from 1% to 1000000%, such as 50% or 200% (two CPUs)";
    case Bound::tasks_max:
      return "a whole number of tasks from 1 to 4194304, or infinity, such as 256";
    case Bound::slice:
      break;
  }
  return "a slice name ending in .slice, such as orvex.slice: letters, digits, ':', '_', '.', '\\' and '-', no '-' "
         "first, last or twice in a row (each '-' nests the slice: orvex-mounts.slice lies in orvex.slice), at most "
         "255 characters";
}

bool accepted(Bound bound, std::string_view value) {
  switch (bound) {
    case Bound::memory_max:
    case Bound::memory_high:
      return memory_size(value);
    case Bound::cpu_quota:
      return percentage(value, max_cpu_percent);
    case Bound::tasks_max: {
      if (value == "infinity") return true;
      const auto count = whole(value);
      return count && *count <= max_tasks;
    }
    case Bound::slice:
      break;
  }
  return slice_name(value);
}

std::string& member(UnitLimits& limits, Bound bound) {
  switch (bound) {
    case Bound::memory_max:
      return limits.memory_max;
    case Bound::memory_high:
      return limits.memory_high;
    case Bound::cpu_quota:
      return limits.cpu_quota;
    case Bound::tasks_max:
      return limits.tasks_max;
    case Bound::slice:
      break;
  }
  return limits.slice;
}

std::variant<UnitLimits, MountError> volume_limits(const std::map<std::string, std::string>& attributes,
                                                   bool ephemeral) {
  UnitLimits limits;
  for (const auto& [name, bound] : attributes_in_order) {
    const auto it = attributes.find(std::string(name));
    if (it == attributes.end()) continue;
    if (ephemeral) {
      return InvalidArgument{std::string(name) +
                             " cannot be set on an inline ephemeral volume: its attributes come from the pod, and this "
                             "one would change the bound the operator puts on the mount program. Use a "
                             "PersistentVolume, whose attributes an administrator owns."};
    }
    if (!accepted(bound, it->second)) {
      return InvalidArgument{std::string(name) + " must be " + std::string(grammar(bound)) + ", got " +
                             quoted_form(it->second)};
    }
    member(limits, bound) = it->second;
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
  if (it->second != "true" && it->second != "false") {
    return InvalidArgument{name + " must be true or false, in lower case, got " + quoted_form(it->second)};
  }
  return std::optional<bool>(it->second == "true");
}

UnitLimits with_overrides(UnitLimits defaults, UnitLimits overrides) {
  for (const Bound bound : {Bound::memory_max, Bound::memory_high, Bound::cpu_quota, Bound::tasks_max, Bound::slice}) {
    std::string& given = member(overrides, bound);
    if (!given.empty()) member(defaults, bound) = std::move(given);
  }
  return defaults;
}

}  // namespace orvex::mounter
