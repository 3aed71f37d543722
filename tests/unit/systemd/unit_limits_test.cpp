/*
 * Checks the table of per-unit bounds: each Bound, found through bound_of from a string member of
 * UnitLimits, must accept its own value grammar in full and refuse near misses. It must also read
 * back what systemctl show prints into a Held value, and turn into exactly one systemd-run
 * element. Member pointers drive every table, so one case row ties a UnitLimits field to its
 * Bound. The last test also requires one case per row of bounds, and no name, option name, env
 * name, attribute or shown property used twice across rows.
 */
#include "systemd/unit_limits.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "systemd/commands.h"

namespace orvex::systemd {
namespace {

// One row: a UnitLimits field, named by pointer to member, with values its bound must take and
// values it must refuse.
struct Values {
  std::string UnitLimits::*member;
  std::vector<std::string> accepted;
  std::vector<std::string> refused;
};

TEST(Accepted, EachBoundTakesItsGrammarWholeAndNothingElse) {
  // Refused by every bound: empty, padded or line-broken values, a value carrying a second
  // property after a newline, shell variables, signs, zeros, a separator and a lone percent.
  const std::vector<std::string> never = {"",   " 256M", "256M ", "256M\n", "256M\nTasksMax=1",
                                          "$X", "${X}",  "256M;", "-1",     "+1",
                                          "0",  "00",    "1 2",   "%",      "\xEF\xBC\x91"};  // fullwidth 1
  // The memory_max edges are worked: 18446744073709551615 is 2^64-1, 17179869183G is 2^64-2^30 and
  // 16777215T is 2^64-2^40, while 17179869184G and 16777216T reach 2^64 and are refused. TasksMax
  // tops out at 4194304, and a slice name of 249 letters plus ".slice" (255 bytes) passes while
  // 250 letters fails.
  const std::vector<Values> cases = {
      {&UnitLimits::memory_max,
       {"1", "268435456", "512K", "256M", "4G", "1T", "1%", "50%", "100%", "infinity", "18446744073709551615",
        "17179869183G", "16777215T"},
       {"256m",         "256MB",     "256MiB",   "1.5G",
        "1G 512M",      "0M",        "0%",       "101%",
        "1.5%",         "050%",      "0256M",    "18446744073709551616",
        "17179869184G", "16777216T", "Infinity", "infinity ",
        "max",          "256P",      "M",        "-256M"}},
      {&UnitLimits::cpu_quota,
       {"1%", "50%", "100%", "250%", "1000000%"},
       {"50", "0%", "0.5%", "1000001%", "50 %", "infinity", "50%%", "1%2"}},
      {&UnitLimits::tasks_max, {"1", "64", "4194304", "infinity"}, {"4194305", "99999999", "10%", "64K", "0x40", "Infinity"}},
      {&UnitLimits::slice,
       {"orvex.slice", "orvex-mounts.slice", "a.b.slice", "a:b_c.slice", "system.slice", "orvex\\x2dx.slice",
        std::string(249, 'a') + ".slice"},
       {"-.slice", ".slice", "orvex", "orvex.service", "-orvex.slice", "orvex-.slice", "a--b.slice", "orvex.slice.",
        "or vex.slice", "orvex@1.slice", "orvex/x.slice", "orvex.SLICE", std::string(250, 'a') + ".slice"}},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE tags every failure below with the row's name, since the loop itself does not
    // show which bound failed.
    const Bound& bound = bound_of(c.member);
    SCOPED_TRACE(bound.name);
    for (const auto& value : c.accepted) EXPECT_TRUE(bound.accepted(value)) << value;
    for (const auto& value : c.refused) EXPECT_FALSE(bound.accepted(value)) << value;
    // The shared refusals are checked against every bound, so a grammar change in any one row
    // cannot let them through.
    for (const auto& value : never) EXPECT_FALSE(bound.accepted(value)) << value;
  }
  // MemoryHigh is a size like MemoryMax.
  const Bound& memory_high = bound_of(&UnitLimits::memory_high);
  // A spot check only; memory_high has no row in the cases table above.
  for (const char* value : {"512M", "80%", "infinity"}) EXPECT_TRUE(memory_high.accepted(value)) << value;
  for (const char* value : {"0", "1.5G", "101%"}) EXPECT_FALSE(memory_high.accepted(value)) << value;
}

// What systemctl show prints of each kind of bound, read back.
TEST(ReadHeld, ReadsEachFormSystemdPrints) {
  const Bound& memory = bound_of(&UnitLimits::memory_max);
  const Bound& cpu = bound_of(&UnitLimits::cpu_quota);
  const Bound& tasks = bound_of(&UnitLimits::tasks_max);
  const Bound& slice = bound_of(&UnitLimits::slice);
  struct Case {
    const Bound* bound;
    std::string shown;
    Held held;
  };
  // An empty Held is the unread result. Memory reads only a plain byte count or infinity, and "0"
  // reads as an amount even though it is refused as input. CPU durations become microseconds:
  // "2min 3.450000s" is 120 s + 3.45 s = 123450000, and "2h 46min 40s" is 10000 s = 10^10. A
  // malformed number, a bare unitless number and an overflowing year count stay unread.
  const std::vector<Case> cases = {
      {&memory, "268435456", {Held::Kind::amount, 268435456}},
      {&memory, "0", {Held::Kind::amount, 0}},
      {&memory, "infinity", {Held::Kind::unlimited}},
      {&memory, "", {}},
      {&memory, "256M", {}},
      {&memory, "18446744073709551616", {}},
      {&cpu, "500ms", {Held::Kind::amount, 500000}},
      {&cpu, "1s", {Held::Kind::amount, 1000000}},
      {&cpu, "1.500000s", {Held::Kind::amount, 1500000}},
      {&cpu, "2min 3.450000s", {Held::Kind::amount, 123450000}},
      {&cpu, "2h 46min 40s", {Held::Kind::amount, 10000000000}},
      {&cpu, "1ms 500us", {Held::Kind::amount, 1500}},
      {&cpu, "infinity", {Held::Kind::unlimited}},
      {&cpu, "soon", {}},
      {&cpu, "5", {}},
      {&cpu, "1.5.0s", {}},
      {&cpu, "99999999999999y", {}},
      {&tasks, "4915", {Held::Kind::amount, 4915}},
      {&tasks, "infinity", {Held::Kind::unlimited}},
      {&tasks, "15%", {}},
      {&slice, "orvex.slice", {Held::Kind::name, 0, "orvex.slice"}},
      {&slice, "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_held(*c.bound, c.shown), c.held) << c.bound->name << " " << c.shown;
}

// Each row set alone is one element of the systemd-run line, in its place
// before the program; its names are its own.
TEST(Bounds, EachRowIsOneElementOfTheSystemdRunLine) {
  struct Case {
    std::string UnitLimits::*member;
    std::string value;
    std::string element;
  };
  const std::vector<Case> cases = {
      {&UnitLimits::memory_max, "256M", "--property=MemoryMax=256M"},
      {&UnitLimits::memory_high, "192M", "--property=MemoryHigh=192M"},
      {&UnitLimits::cpu_quota, "50%", "--property=CPUQuota=50%"},
      {&UnitLimits::tasks_max, "64", "--property=TasksMax=64"},
      {&UnitLimits::slice, "orvex.slice", "--slice=orvex.slice"},
  };
  // Adding a row to bounds without a case here fails this assertion before any element is checked.
  ASSERT_EQ(cases.size(), std::size(bounds)) << "a row without a case";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    UnitLimits limits;
    // Only the one field is set, so the expected line has exactly one limit element, right after
    // --quiet and before the program.
    limits.*c.member = c.value;
    EXPECT_EQ(systemd_run_argv("orvex-x", "", {}, "/bin/orvex", {"mount"}, limits),
              (std::vector<std::string>{"systemd-run", "--unit=orvex-x", "--description=Orvex mount orvex-x",
                                        "--collect", "--quiet", c.element, "/bin/orvex", "mount"}));
  }

  // Empty names are skipped, so a row may leave any of its five names blank; any non-empty name
  // may appear only once across all rows.
  std::set<std::string_view> names;
  for (const Bound& bound : bounds) {
    for (const std::string_view name : {bound.name, std::string_view(bound.option.name),
                                        std::string_view(bound.option.env), bound.attribute, bound.shown_property}) {
      EXPECT_TRUE(name.empty() || names.insert(name).second) << name << " twice";
    }
  }
}

}  // namespace
}  // namespace orvex::systemd
