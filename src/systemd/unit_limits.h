// The bounds systemd puts on each mount program's unit, one row each: the
// driver's option and variable, the volume attribute that overrides it, how
// systemd-run sets it and systemctl show reports it, and the one grammar of
// its values. Adding a bound is adding a member and a row; every consumer
// (the options, the attributes, the systemd-run line, the inspect tool)
// reads the table. Pure: no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "util/options.h"
#include "util/pattern.h"

namespace orvex::systemd {

// The bounds of one unit, each in systemd's own syntax for its property and
// checked against its row's grammar; empty ones are not set.
struct UnitLimits {
  std::string memory_max;
  std::string memory_high;
  std::string cpu_quota;
  std::string tasks_max;
  std::string slice;
  bool operator==(const UnitLimits&) const = default;
};

// How `systemctl show` prints a bound's value back.
enum class Shown {
  size,             // bytes, or "infinity"
  time_per_second,  // a time span, the CPU time per second of wall time
  count,            // a number, or "infinity"
  name,             // a unit's name
};

struct Bound {
  std::string UnitLimits::*member;
  std::string_view name;  // the member's name, for tools that report bounds by name
  options::Spec option;  // no default: unset, systemd's own applies
  // The attribute through which a PersistentVolume sets it in place of the
  // option; empty: a volume cannot.
  std::string_view attribute;
  // systemd-run's own option that sets it ("--slice"), given before any
  // property; empty: `--property=<property>=<value>` sets it.
  std::string_view run_option;
  std::string_view property;
  // The property `systemctl show` reports it under, and in which form.
  std::string_view shown_property;
  Shown shown;
  // True when the value is, whole, in the bound's grammar: a narrower one
  // than systemd's own, so that every accepted value means one thing to
  // systemd and to the kernel (systemd also takes "1G 512M", "1.5G" and
  // " 5M", and starts a unit whose TasksMax the kernel then refuses).
  bool (*accepted)(std::string_view value);
  // The grammar in words, with an example, for refusals.
  std::string_view grammar;
  // The same grammar as patterns, for tools that check a value before the
  // driver sees it (util/pattern.h): accepted exactly when all match.
  pattern::Patterns (*patterns)();
};

// The checks of the rows.
bool memory_size(std::string_view value);
bool cpu_percentage(std::string_view value);
bool task_count(std::string_view value);
bool slice_name(std::string_view value);
pattern::Patterns memory_size_patterns();
pattern::Patterns cpu_percentage_patterns();
pattern::Patterns task_count_patterns();
pattern::Patterns slice_name_patterns();

inline constexpr std::string_view memory_grammar =
    "a size in bytes above 0 with an optional K, M, G or T suffix (powers of 1024), a whole percentage of the node's "
    "memory from 1% to 100%, or infinity, such as 512M";

// In the order of --help, of the attributes' checks and of the properties on
// the systemd-run line.
inline constexpr std::array<Bound, 5> bounds = {{
    {&UnitLimits::memory_max,
     "memory_max",
     {"--memory-max", "MEMORY_MAX", "ORVEX_MEMORY_MAX", nullptr,
      "Memory limit of each mount program's unit (systemd MemoryMax=), beyond which the program is killed: a size "
      "with K, M, G or T, a percentage of the node's memory, or infinity. A PersistentVolume's memoryMax overrides "
      "it. Unset: no limit"},
     "memoryMax",
     "",
     "MemoryMax",
     "MemoryMax",
     Shown::size,
     memory_size,
     memory_grammar,
     memory_size_patterns},
    {&UnitLimits::memory_high,
     "memory_high",
     {"--memory-high", "MEMORY_HIGH", "ORVEX_MEMORY_HIGH", nullptr,
      "Memory pressure point of each mount program's unit (systemd MemoryHigh=), beyond which its memory is "
      "reclaimed and it is slowed down; same forms as --memory-max. A PersistentVolume's memoryHigh overrides it"},
     "memoryHigh",
     "",
     "MemoryHigh",
     "MemoryHigh",
     Shown::size,
     memory_size,
     memory_grammar,
     memory_size_patterns},
    {&UnitLimits::cpu_quota,
     "cpu_quota",
     {"--cpu-quota", "CPU_QUOTA", "ORVEX_CPU_QUOTA", nullptr,
      "CPU time of each mount program's unit (systemd CPUQuota=), a percentage of one CPU such as 50% or 200%. A "
      "PersistentVolume's cpuQuota overrides it"},
     "cpuQuota",
     "",
     "CPUQuota",
     "CPUQuotaPerSecUSec",
     Shown::time_per_second,
     cpu_percentage,
     "a whole percentage of one CPU from 1% to 1000000%, such as 50% or 200% (two CPUs)",
     cpu_percentage_patterns},
    {&UnitLimits::tasks_max,
     "tasks_max",
     {"--tasks-max", "TASKS_MAX", "ORVEX_TASKS_MAX", nullptr,
      "Processes and threads of each mount program's unit (systemd TasksMax=), a number or infinity. A "
      "PersistentVolume's tasksMax overrides it"},
     "tasksMax",
     "",
     "TasksMax",
     "TasksMax",
     Shown::count,
     task_count,
     "a whole number of tasks from 1 to 4194304, or infinity, such as 256",
     task_count_patterns},
    {&UnitLimits::slice,
     "slice",
     {"--slice", "SLICE", "ORVEX_SLICE", nullptr,
      "The slice that holds every mount program's unit (systemd-run --slice=), such as orvex.slice, to bound all "
      "mounts of the node together. Unset: system.slice"},
     "",
     "--slice",
     "Slice",
     "Slice",
     Shown::name,
     slice_name,
     "a slice name ending in .slice, such as orvex.slice: letters, digits, ':', '_', '.', '\\' and '-', no '-' first, "
     "last or twice in a row (each '-' nests the slice: orvex-mounts.slice lies in orvex.slice), at most 255 "
     "characters",
     slice_name_patterns},
}};

// A bound as systemd holds it for a unit, read from what systemctl show
// prints under the row's shown_property.
struct Held {
  enum class Kind {
    unread,     // not printed, or in no form the row's `shown` has
    unlimited,  // "infinity"
    amount,     // bytes, microseconds of CPU time per second of wall time, or tasks, as the row's `shown` says
    name,       // the slice's
  };
  Kind kind = Kind::unread;
  std::uint64_t amount = 0;
  std::string name;
  bool operator==(const Held&) const = default;
};

// A unit's bounds as systemd holds them, in the order of `bounds`.
using HeldLimits = std::array<Held, bounds.size()>;

// `shown`, as systemctl show prints the row's value ("infinity", "268435456",
// a time span such as "1.500000s" or "2min 3.450000s", a count, a name), read.
Held read_held(const Bound& bound, std::string_view shown);

// The place of `member`'s row in `bounds`, and so of its value in a
// HeldLimits; a member without one fails to compile where it is looked up in
// a constant expression.
constexpr std::size_t index_of(std::string UnitLimits::*member) {
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    if (bounds[i].member == member) return i;
  }
  throw std::logic_error("no such bound");
}

// The row of `member`; a member without one fails to compile where the row
// is looked up in a constant expression.
constexpr const Bound& bound_of(std::string UnitLimits::*member) {
  for (const Bound& bound : bounds) {
    if (bound.member == member) return bound;
  }
  throw std::logic_error("no such bound");
}

}  // namespace orvex::systemd
