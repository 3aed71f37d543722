// Parsers of host output and the status verdicts, as tables.
#include "diagnose/model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "diagnose/render.h"
#include "diagnose/text.h"
#include "host/mount_table.h"
#include "mounter/unit_name.h"

namespace orvex::diagnose {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string uid = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string target = "/var/lib/kubelet/pods/" + uid + "/volumes/kubernetes.io~csi/pv-data.1/mount";

// The inspect tool's view of `systemctl show` blocks, each read by the
// systemd layer's one parser.
std::map<std::string, UnitInfo> parse_unit_show(std::string_view output) {
  std::map<std::string, UnitInfo> units;
  for (const auto& block : systemd::parse_show(output)) {
    UnitInfo info = unit_info(block);
    units[info.name] = std::move(info);
  }
  return units;
}

TEST(ParseUnitShow, KeysBlocksByIdAndKeepsOnlyTheAskedProperties) {
  const std::string output =
      "Id=orvex-a.service\nLoadState=loaded\nActiveState=active\nSubState=running\nResult=success\n"
      "ExecMainCode=0\nExecMainStatus=0\nStateChangeTimestamp=Thu 2026-12-17 07:01:02 UTC\n"
      "Environment=ORVEX_ENDPOINT=http://x=y\n"
      "\n"
      "Id=orvex-b.service\nLoadState=not-found\nActiveState=inactive\nSubState=dead\nResult=success\n"
      "StateChangeTimestamp=\n";
  const auto units = parse_unit_show(output);
  ASSERT_EQ(units.size(), 2u);
  const UnitInfo& a = units.at("orvex-a");
  EXPECT_EQ(a.active_state, "active");
  EXPECT_EQ(a.sub_state, "running");
  EXPECT_EQ(a.since, "Thu 2026-12-17 07:01:02 UTC");
  EXPECT_EQ(unit_state(&a), "active");
  EXPECT_EQ(unit_state(&units.at("orvex-b")), "gone");
  EXPECT_EQ(unit_state(nullptr), "gone");
}

TEST(ParseUnitShow, ReadsTheBoundsAndTheSlice) {
  const auto units = parse_unit_show(
      "Id=orvex-a.service\nMemoryMax=268435456\nMemoryHigh=infinity\nCPUQuotaPerSecUSec=1.500000s\nTasksMax=64\n"
      "Slice=orvex.slice\n");
  const UnitInfo& a = units.at("orvex-a");
  EXPECT_EQ(a.limits, (systemd::UnitLimits{.memory_max = "268435456",
                                            .memory_high = "infinity",
                                            .cpu_quota = "1.500000s",
                                            .tasks_max = "64",
                                            .slice = "orvex.slice"}));
}

// Every row of the bounds table is asked for and read into its member.
TEST(ParseUnitShow, ReadsEveryBoundOfTheTable) {
  const std::string asked = "," + unit_properties() + ",";
  for (const systemd::Bound& bound : systemd::bounds) {
    SCOPED_TRACE(bound.name);
    EXPECT_NE(asked.find("," + std::string(bound.shown_property) + ","), std::string::npos) << asked;
    const auto units = parse_unit_show("Id=orvex-a.service\n" + std::string(bound.shown_property) + "=42\n");
    systemd::UnitLimits expected;
    expected.*bound.member = "42";
    EXPECT_EQ(units.at("orvex-a").limits, expected);
  }
}

// What systemd 252 prints for the bounds the driver sets, back in the form
// they were set in.
TEST(UnitBounds, ShowsWhatIsSetAsItWasGiven) {
  struct Case {
    systemd::UnitLimits shown;
    std::vector<std::string> bounds;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{.memory_max = "infinity", .memory_high = "infinity", .cpu_quota = "infinity", .tasks_max = "infinity"},
       {}},
      {{.memory_max = "268435456", .memory_high = "201326592", .cpu_quota = "500ms", .tasks_max = "64"},
       {"MemoryMax=256M", "MemoryHigh=192M", "CPUQuota=50%", "TasksMax=64"}},
      {{.memory_max = "1099511627776", .memory_high = "12637966336", .cpu_quota = "10ms"},
       {"MemoryMax=1T", "MemoryHigh=12341764K", "CPUQuota=1%"}},
      {{.memory_max = "1000", .cpu_quota = "1s"}, {"MemoryMax=1000", "CPUQuota=100%"}},
      {{.cpu_quota = "2.500000s"}, {"CPUQuota=250%"}},
      {{.cpu_quota = "2min 3.450000s"}, {"CPUQuota=12345%"}},
      {{.cpu_quota = "2h 46min 40s"}, {"CPUQuota=1000000%"}},
      {{.cpu_quota = "1ms 500us"}, {"CPUQuotaPerSecUSec=1ms 500us"}},
      {{.cpu_quota = "soon"}, {"CPUQuotaPerSecUSec=soon"}},
      {{.tasks_max = "4915"}, {"TasksMax=4915"}},
  };
  for (const auto& c : cases) EXPECT_EQ(unit_bounds(UnitInfo{.limits = c.shown}), c.bounds) << c.shown.cpu_quota;
}

TEST(MainExit, DescribesHowTheMainProcessEnded) {
  struct Case {
    std::string code, status, expected;
  };
  const std::vector<Case> cases = {
      {"1", "2", "exit status 2"},
      {"1", "0", "exit status 0"},
      {"2", "9", "signal 9 (SIGKILL)"},
      {"3", "11", "signal 11 (SIGSEGV), core dumped"},
      {"0", "0", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    UnitInfo unit;
    unit.exec_main_code = c.code;
    unit.exec_main_status = c.status;
    EXPECT_EQ(main_exit(unit), c.expected) << c.code << "/" << c.status;
  }
}

UnitInfo unit(const std::string& path_or_name, const std::string& state, bool is_path = true) {
  UnitInfo info;
  info.name = is_path ? mounter::unit_name(path_or_name) : path_or_name;
  info.load_state = "loaded";
  info.active_state = state;
  info.since = "since-" + state;
  return info;
}

TEST(OrvexMounts, TakesFuseMountsAtCsiTargetsWithOurUnitOrOurName) {
  const std::string other_csi = "/var/lib/kubelet/pods/p2/volumes/kubernetes.io~csi/v2/mount";
  const std::vector<MountEntry> table = {
      {target, "fuse.s3fs", "s3fs"},               // at a CSI target
      {target, "fuse.s3fs", "s3fs"},               // stacked: once
      {"/mnt/with-unit", "fuse.s3fs", "s3fs"},     // our unit runs it
      {"/mnt/named", "fuse.orvex", "x"},           // says it is ours
      {"/mnt/sourced", "fuse", "orvex"},           // says it is ours
      {"/mnt/other-fuse", "fuse.sshfs", "sshfs"},  // someone else's
      {other_csi, "ext4", "/dev/sdb"},             // a block volume
      {"/", "ext4", "/dev/sda1"},
  };
  const std::map<std::string, UnitInfo> units = {
      {mounter::unit_name("/mnt/with-unit"), unit("/mnt/with-unit", "active")}};
  std::vector<std::string> points;
  for (const auto& m : orvex_mounts(table, units)) points.push_back(m.mount_point);
  EXPECT_THAT(points, ElementsAre(target, "/mnt/with-unit", "/mnt/named", "/mnt/sourced"));
}

TEST(BuildStatus, FlagsStaleMountsMountsWithoutUnitsAndUnitsWithoutMounts) {
  struct Case {
    std::string name;
    std::optional<std::string> unit_state;  // nullopt: systemd does not list it
    bool mounted;
    bool live;
    std::string expected_mount;
    std::string expected_unit_state;
    std::vector<std::string> flags;
  };
  const std::vector<Case> cases = {
      {"healthy", "active", true, true, "live", "active", {}},
      {"stale, unit collected", std::nullopt, true, false, "stale", "gone", {"stale", "no-unit"}},
      {"stale, unit still active", "active", true, false, "stale", "active", {"stale"}},
      {"mounted, unit failed", "failed", true, true, "live", "failed", {"no-unit", "failed"}},
      {"mounted, unit gone", std::nullopt, true, true, "live", "gone", {"no-unit"}},
      {"mounted, unit starting", "activating", true, true, "live", "activating", {}},
      {"unit without mount", "active", false, true, "not-mounted", "active", {"no-mount"}},
      {"failed unit without mount", "failed", false, true, "not-mounted", "failed", {"failed"}},
      {"inactive unit without mount", "inactive", false, true, "not-mounted", "inactive", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<MountEntry> mounts;
    std::map<std::string, bool> live;
    std::map<std::string, UnitInfo> units;
    if (c.mounted) {
      mounts.push_back({target, "fuse.orvex", "orvex"});
      live[target] = c.live;
    }
    if (c.unit_state) units[mounter::unit_name(target)] = unit(target, *c.unit_state);
    const auto rows = build_status(mounts, live, units);
    ASSERT_EQ(rows.size(), 1u);
    const StatusRow& row = rows[0];
    EXPECT_EQ(row.unit, mounter::unit_name(target));
    EXPECT_EQ(to_string(row.mount), c.expected_mount);
    EXPECT_EQ(row.unit_state, c.expected_unit_state);
    EXPECT_EQ(row.flags, c.flags);
    EXPECT_EQ(row.pod, (KubeletTarget{uid, "pv-data.1"})) << "read from the target or, failing that, the unit";
    EXPECT_EQ(row.target.has_value(), c.mounted);
    EXPECT_EQ(row.since, c.unit_state ? "since-" + *c.unit_state : "");
  }
}

TEST(SubjectOf, TellsTargetsUnitsAndPodsApart) {
  EXPECT_EQ(subject_of(target), Subject::target);
  EXPECT_EQ(subject_of("orvex-mnt-a-0123456789abcdef"), Subject::unit);
  EXPECT_EQ(subject_of("orvex-mnt-a-0123456789abcdef.service"), Subject::unit);
  EXPECT_EQ(subject_of(uid), Subject::pod);
}

TEST(JournalUnitsOfPod, FindsThePodsUnitsAmongTheJournalsUnitField) {
  const std::string a = mounter::unit_name("/var/lib/kubelet/pods/" + uid + "/volumes/kubernetes.io~csi/a/mount");
  const std::string b = mounter::unit_name("/var/lib/kubelet/pods/" + uid + "/volumes/kubernetes.io~csi/b/mount");
  const std::string other = mounter::unit_name("/var/lib/kubelet/pods/p2/volumes/kubernetes.io~csi/a/mount");
  const std::vector<std::string> field = {"init.scope", b + ".service", other + ".service", a + ".service",
                                          a + ".service", "session-1.scope"};
  EXPECT_THAT(journal_units_of_pod(field, uid), ElementsAre(a, b));
  EXPECT_THAT(journal_units_of_pod(field, "7c9e6679"), IsEmpty()) << "a UID matches whole";
}

TEST(MissingFromDriver, ListsHostMountsUnderTheKubeletDirThatTheDriverLacks) {
  const std::vector<MountEntry> host = {
      {"/var/lib/kubelet", "ext4", "/dev/sda1"},
      {target, "fuse.orvex", "orvex"},
      {"/var/lib/kubelet/pods/p/volumes/kubernetes.io~csi/b c/mount", "fuse.orvex", "orvex"},
      {"/var/lib/kubelet-other/x", "tmpfs", "tmpfs"},
      {"/proc", "proc", "proc"},
  };
  const std::string own =
      "1 0 8:1 / /var/lib/kubelet rw - ext4 /dev/sda1 rw\n"
      "2 1 0:50 / /var/lib/kubelet/pods/p/volumes/kubernetes.io~csi/b\\040c/mount rw - fuse.orvex "
      "orvex rw\n";
  std::size_t compared = 0;
  EXPECT_THAT(missing_from_driver(host, own, "/var/lib/kubelet/", compared), ElementsAre(target));
  EXPECT_EQ(compared, 3u);
  EXPECT_THAT(missing_from_driver(host, own, "/nowhere", compared), IsEmpty());
  EXPECT_EQ(compared, 0u);
}

TEST(Printable, EscapesWhatCouldDriveATerminal) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"/var/lib/kubelet/pods/p/mount", "/var/lib/kubelet/pods/p/mount"},
      {"caf\xC3\xA9 \xE2\x9C\x93", "caf\xC3\xA9 \xE2\x9C\x93"},
      {"a\nb\tc\rd", "a\\nb\\tc\\rd"},
      {"\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"},
      {"back\\slash", "back\\\\slash"},
      {"del\x7f c1\xC2\x9b", "del\\x7f c1\\x9b"},
      {"bidi \xE2\x80\xAE"
       "evil",
       "bidi \\u{202e}evil"},
      {"bad \xFF\xC3 end", "bad \\xff\\xc3 end"},
      {"nul" + std::string(1, '\0') + "x", "nul\\x00x"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.out) << c.out;
}

TEST(JsonString, EncodesAnyBytesAsValidJson) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {"\x1b[31m\x7f", R"("\u001b[31m\u007f")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad \xFF", "\"bad \xEF\xBF\xBD\""},
      {"bidi \xE2\x80\xAE \xE2\x80\xA8", R"("bidi \u202e \u2028")"},
      {std::string(1, '\0'), R"("\u0000")"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_string(c.in), c.out) << c.out;
}

TEST(Table, AlignsColumnsByCharactersNotBytes) {
  EXPECT_EQ(table({{"A", "BB", "C"}, {"\xC3\xA9\xC3\xA9\xC3\xA9", "x", "last"}}),
            "A    BB  C\n"
            "\xC3\xA9\xC3\xA9\xC3\xA9  x   last\n");
}

// While the program runs the operator wants its PID; once it has ended, how.
TEST(MainProcess, IsThePidWhileItRunsAndHowItEndedAfter) {
  struct Case {
    std::string pid, code, status, expected;
  };
  const std::vector<Case> cases = {
      {"4242", "0", "0", "PID 4242, running"},
      // A restarted program: systemd still holds the last end.
      {"4243", "1", "1", "PID 4243, running"},
      {"0", "1", "2", "exit status 2"},
      {"0", "2", "9", "signal 9 (SIGKILL)"},
      {"0", "0", "0", "-"},
      {"", "", "", "-"},
  };
  for (const auto& c : cases) {
    const UnitInfo unit{.main_pid = c.pid, .exec_main_code = c.code, .exec_main_status = c.status};
    EXPECT_EQ(main_process(unit), c.expected) << c.pid << " " << c.code << "/" << c.status;
  }
}

// A typical kubelet target and its unit name are over 100 columns each: the
// table leaves out what POD-UID and VOLUME already say.
TEST(StatusText, FitsATerminalForKubeletTargets) {
  StatusRow row;
  row.target = target;
  row.pod = kubelet_target(target);
  row.unit = mounter::unit_name(target);
  row.mount = MountState::live;
  row.unit_state = "active";
  row.since = "Thu 2026-12-17 07:01:02 UTC";
  StatusRow elsewhere;
  elsewhere.target = "/mnt/data";
  elsewhere.unit = mounter::unit_name("/mnt/data");
  elsewhere.mount = MountState::stale;
  elsewhere.unit_state = "gone";
  elsewhere.flags = {"stale", "no-unit"};
  StatusRow unit_only;
  unit_only.unit = "orvex-x-0123456789abcdef";
  unit_only.unit_state = "active";
  unit_only.flags = {"no-mount"};
  const std::string text = status_text({row, elsewhere, unit_only}, false);
  std::istringstream lines(text);
  std::vector<std::string> rows;
  for (std::string line; std::getline(lines, line);) rows.push_back(line);
  ASSERT_GE(rows.size(), 4u) << text;
  for (const auto& line : rows) EXPECT_LE(line.size(), 160u) << line;
  EXPECT_TRUE(rows[1].ends_with("(kubelet's path)")) << rows[1];
  EXPECT_TRUE(rows[2].ends_with(" /mnt/data")) << rows[2];
  EXPECT_TRUE(rows[3].ends_with(" unit orvex-x-0123456789abcdef")) << rows[3];
}

TEST(StatusJson, IsOneObjectWithNullsForWhatIsUnknown) {
  StatusRow row;
  row.unit = "orvex-x-0123456789abcdef";
  row.unit_state = "active";
  row.flags = {"no-mount"};
  EXPECT_EQ(status_json({row}),
            R"({"entries":[{"unit":"orvex-x-0123456789abcdef","target":null,"pod_uid":null,"volume":null,)"
            R"("mount":"not-mounted","unit_state":"active","since":null,"flags":["no-mount"]}]})"
            "\n");
}

}  // namespace
}  // namespace orvex::diagnose

namespace orvex::diagnose {
namespace {

TEST(ChecksText, GivesOneVerdictPerLineAndTheFixBelowAFailure) {
  const std::vector<Check> checks = {
      {.name = "namespace entry", .passed = true, .skipped = true, .detail = "off"},
      {.name = "/dev/fuse", .passed = false, .detail = "missing \x1b[2J", .fix = "modprobe fuse"},
      {.name = "driver probe", .passed = true, .detail = "ready"},
  };
  EXPECT_EQ(checks_text(checks, false),
            "SKIP  namespace entry  off\n"
            "FAIL  /dev/fuse        missing \\x1b[2J\n"
            "                       fix: modprobe fuse\n"
            "PASS  driver probe     ready\n"
            "\nThe node is not fit for the driver.\n");
  EXPECT_EQ(checks_json(checks),
            R"({"checks":[{"name":"namespace entry","verdict":"skip","detail":"off","fix":null},)"
            R"({"name":"/dev/fuse","verdict":"fail","detail":"missing \u001b[2J","fix":"modprobe fuse"},)"
            R"({"name":"driver probe","verdict":"pass","detail":"ready","fix":null}],"fit":false})"
            "\n");
}

}  // namespace
}  // namespace orvex::diagnose

namespace orvex::diagnose {
namespace {

TEST(WhyText, ShowsStateResultExitAndEscapedJournalLines) {
  WhyUnit failed;
  failed.unit = "orvex-a-0123456789abcdef";
  failed.target = "/mnt/a";
  failed.state = "failed";
  failed.info = UnitInfo{.name = failed.unit,
                         .load_state = "loaded",
                         .active_state = "failed",
                         .sub_state = "failed",
                         .result = "exit-code",
                         .exec_main_code = "1",
                         .exec_main_status = "2",
                         .since = "Thu 2026-12-17 07:00:00 UTC",
                         .limits = {.memory_max = "268435456",
                                    .memory_high = "infinity",
                                    .cpu_quota = "500ms",
                                    .tasks_max = "64",
                                    .slice = "orvex-mounts.slice"}};
  failed.journal = Journal::lines;
  failed.journal_lines = {"refused: HTTP 403", "\x1b]0;title\x07"};
  WhyUnit gone;
  gone.unit = "orvex-b-0123456789abcdef";
  gone.state = "gone";
  gone.journal_note = "the journal is not available on this node (systemd-journald is not running)";
  EXPECT_EQ(why_text("x", {failed, gone}, false),
            "Unit:          orvex-a-0123456789abcdef.service\n"
            "Target:        /mnt/a\n"
            "Mount:         not-mounted\n"
            "Unit state:    failed (failed) since Thu 2026-12-17 07:00:00 UTC\n"
            "Result:        exit-code\n"
            "Main process:  exit status 2\n"
            "Limits:        MemoryMax=256M CPUQuota=50% TasksMax=64\n"
            "Slice:         orvex-mounts.slice\n"
            "Journal (last 20 entries, from the mount program and systemd):\n"
            "  refused: HTTP 403\n"
            "  \\x1b]0;title\\x07\n"
            "\n"
            "Unit:          orvex-b-0123456789abcdef.service\n"
            "Target:        unknown (not in the mount table)\n"
            "Mount:         not-mounted\n"
            "Unit state:    gone: systemd does not know the unit (stopped and collected, or never started)\n"
            "Journal: the journal is not available on this node (systemd-journald is not running)\n");
  EXPECT_EQ(why_text("pod-x", {}, false), "Nothing on this node knows pod-x: no mount, no unit, no journal.\n");
  // Machines get the bounds as systemd gives them.
  EXPECT_NE(why_json("x", {failed}).find(
                R"("since":"Thu 2026-12-17 07:00:00 UTC","limits":{"memory_max":"268435456","memory_high":"infinity",)"
                R"("cpu_quota_per_sec":"500ms","tasks_max":"64","slice":"orvex-mounts.slice"},"journal":"lines")"),
            std::string::npos)
      << why_json("x", {failed});
}

}  // namespace
}  // namespace orvex::diagnose
