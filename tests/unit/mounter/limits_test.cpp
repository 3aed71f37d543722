/*
 * Checks how a volume's attributes become resource bounds for its mount program and a confinement
 * switch, and how default bounds merge with overrides. volume_limits and volume_confinement each
 * return a variant holding either the parsed value or a MountError, and the tests compare that
 * error's to_string text word for word. An inline ephemeral volume is refused any of these
 * attributes before its value is checked. Bounds are checked in a fixed order (memoryMax before
 * memoryHigh, cpuQuota before tasksMax), not the map's alphabetical order, so the first bad
 * attribute in that order is named.
 */
#include "mounter/limits.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <variant>
#include <vector>

namespace orvex::mounter {
namespace {

using Attributes = std::map<std::string, std::string>;

TEST(VolumeLimits, TakesEachGivenBoundInPlaceOfNone) {
  // "slice" names a UnitLimits member (see with_overrides below), yet a volume attribute of that
  // name is ignored, so the result leaves slice empty.
  const auto all = volume_limits(
      {{"memoryMax", "256M"}, {"memoryHigh", "192M"}, {"cpuQuota", "50%"}, {"tasksMax", "64"}, {"slice", "x"}}, false);
  ASSERT_TRUE(std::holds_alternative<UnitLimits>(all));
  EXPECT_EQ(std::get<UnitLimits>(all),
            (UnitLimits{.memory_max = "256M", .memory_high = "192M", .cpu_quota = "50%", .tasks_max = "64"}))
      << "a volume chooses no slice";
  // Attribute names are case sensitive: "MemoryMax" is not memoryMax, so neither attribute is
  // recognised and even an ephemeral volume is accepted with every bound unset.
  const auto none = volume_limits({{"bucketName", "b"}, {"MemoryMax", "1"}}, true);
  ASSERT_TRUE(std::holds_alternative<UnitLimits>(none));
  EXPECT_EQ(std::get<UnitLimits>(none), UnitLimits{});
}

TEST(VolumeLimits, RefusesInOrderNamingTheAttribute) {
  // The tail shared by every ephemeral refusal; its text is "invalid argument: " plus the
  // attribute plus this.
  const std::string ephemeral =
      " cannot be set on an inline ephemeral volume: its attributes come from the pod, and this one would change "
      "the bound the operator puts on the mount program. Use a PersistentVolume, whose attributes an administrator "
      "owns.";
  struct Case {
    const char* why;
    Attributes attributes;
    bool ephemeral;
    std::string text;
  };
  // The third case shows that the ephemeral refusal names memoryMax and never reaches memoryHigh's
  // bad "x". Values are quoted with escapes, so a newline shows as \n. A 300-byte value is cut to
  // its first 256 bytes, followed by an ellipsis and its full size.
  const std::vector<Case> cases = {
      {"on an inline volume, even a valid one", {{"tasksMax", "64"}}, true, "invalid argument: tasksMax" + ephemeral},
      {"on an inline volume, even empty", {{"cpuQuota", ""}}, true, "invalid argument: cpuQuota" + ephemeral},
      {"on an inline volume, before its grammar",
       {{"memoryHigh", "x"}, {"memoryMax", "256M"}},
       true,
       "invalid argument: memoryMax" + ephemeral},
      {"empty",
       {{"memoryMax", ""}},
       false,
       "invalid argument: memoryMax must be " + std::string(systemd::bound_of(&UnitLimits::memory_max).grammar) + ", got \"\""},
      {"in order: memoryMax before memoryHigh",
       {{"memoryHigh", "x"}, {"memoryMax", "y"}},
       false,
       "invalid argument: memoryMax must be " + std::string(systemd::bound_of(&UnitLimits::memory_max).grammar) + ", got \"y\""},
      {"a newline, shown escaped",
       {{"memoryHigh", "1G\n[Service]"}},
       false,
       "invalid argument: memoryHigh must be " + std::string(systemd::bound_of(&UnitLimits::memory_high).grammar) + ", got \"1G\\n[Service]\""},
      {"cpuQuota before tasksMax",
       {{"tasksMax", "0"}, {"cpuQuota", "$X"}},
       false,
       "invalid argument: cpuQuota must be a whole percentage of one CPU from 1% to 1000000%, such as 50% or 200% "
       "(two CPUs), got \"$X\""},
      {"tasksMax",
       {{"tasksMax", "64;"}},
       false,
       "invalid argument: tasksMax must be a whole number of tasks from 1 to 4194304, or infinity, such as 256, got "
       "\"64;\""},
      {"over-long, cut with its size",
       {{"tasksMax", std::string(300, '9')}},
       false,
       "invalid argument: tasksMax must be a whole number of tasks from 1 to 4194304, or infinity, such as 256, got "
       "\"" +
           std::string(256, '9') + "\"\u2026 (300 bytes)"},
  };
  for (const auto& c : cases) {
    const auto result = volume_limits(c.attributes, c.ephemeral);
    ASSERT_TRUE(std::holds_alternative<MountError>(result)) << c.why;
    EXPECT_EQ(to_string(std::get<MountError>(result)), c.text) << c.why;
  }
}

// Every row with an attribute is one a volume sets, in its own member.
TEST(VolumeLimits, EveryAttributeOfTheTableReachesItsBound) {
  // For each row that has an attribute, the value is the last of three candidates that the row's
  // own accepted() takes; if it takes none, the value stays empty.
  for (const systemd::Bound& bound : systemd::bounds) {
    if (bound.attribute.empty()) continue;
    SCOPED_TRACE(bound.attribute);
    std::string value;
    for (const char* candidate : {"64", "50%", "orvex.slice"}) {
      if (bound.accepted(candidate)) value = candidate;
    }
    const auto limits = volume_limits({{std::string(bound.attribute), value}}, false);
    ASSERT_TRUE(std::holds_alternative<UnitLimits>(limits));
    UnitLimits expected;
    // bound.member points to a UnitLimits data member, so expected differs from the default only
    // in the one field that row owns.
    expected.*bound.member = value;
    EXPECT_EQ(std::get<UnitLimits>(limits), expected);
  }
}

// An absent hardenUnit gives nullopt, even on an ephemeral volume; exactly "true" or "false" gives
// that bool; any other value, such as "False" or "no\n", is refused. A present hardenUnit on an
// ephemeral volume is refused whatever its value.
TEST(VolumeConfinement, TrueOrFalseOnAPersistentVolumeOnly) {
  struct Case {
    Attributes attributes;
    bool ephemeral;
    std::optional<bool> setting;
    std::string refusal;  // empty: accepted with `setting`
  };
  const std::string ephemeral =
      "invalid argument: hardenUnit cannot be set on an inline ephemeral volume: its attributes come from the pod, "
      "and this one would change the confinement the operator puts on the mount program. Use a PersistentVolume, "
      "whose attributes an administrator owns.";
  const std::string grammar = "invalid argument: hardenUnit must be true or false, in lower case, got ";
  const std::vector<Case> cases = {
      {{{"bucketName", "b"}}, true, std::nullopt, ""},
      {{{"hardenUnit", "false"}}, false, false, ""},
      {{{"hardenUnit", "true"}}, false, true, ""},
      {{{"hardenUnit", "false"}}, true, std::nullopt, ephemeral},
      {{{"hardenUnit", "true"}}, true, std::nullopt, ephemeral},
      {{{"hardenUnit", ""}}, false, std::nullopt, grammar + "\"\""},
      {{{"hardenUnit", "False"}}, false, std::nullopt, grammar + "\"False\""},
      {{{"hardenUnit", "no\n"}}, false, std::nullopt, grammar + "\"no\\n\""},
  };
  for (const auto& c : cases) {
    const auto result = volume_confinement(c.attributes, c.ephemeral);
    if (!c.refusal.empty()) {
      ASSERT_TRUE(std::holds_alternative<MountError>(result)) << c.refusal;
      EXPECT_EQ(to_string(std::get<MountError>(result)), c.refusal);
    } else {
      // The streamed message is built only when the assertion fails, which is when result holds a
      // MountError, so std::get finds one there.
      ASSERT_TRUE(std::holds_alternative<std::optional<bool>>(result)) << to_string(std::get<MountError>(result));
      EXPECT_EQ(std::get<std::optional<bool>>(result), c.setting);
    }
  }
}

// Each non-empty field of the second argument replaces the default's field, and empty ones keep
// it. For example, memory_max becomes "infinity", tasks_max "64" is added, and cpu_quota and slice
// are kept.
TEST(WithOverrides, EachGivenBoundReplacesItsDefaultAlone) {
  const UnitLimits defaults = {.memory_max = "1G", .cpu_quota = "100%", .slice = "orvex.slice"};
  EXPECT_EQ(with_overrides(defaults, {}), defaults);
  EXPECT_EQ(with_overrides(defaults, {.memory_max = "infinity", .tasks_max = "64"}),
            (UnitLimits{.memory_max = "infinity", .cpu_quota = "100%", .tasks_max = "64", .slice = "orvex.slice"}));
  EXPECT_EQ(with_overrides({}, {.memory_high = "80%"}), UnitLimits{.memory_high = "80%"});
}

}  // namespace
}  // namespace orvex::mounter
