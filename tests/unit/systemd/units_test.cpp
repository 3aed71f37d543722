/*
 * Tests the systemd front end. Free functions parse unit lists, security-analysis output and
 * systemctl show blocks, and the Units class runs each command on a FakeHost that records argv and
 * time bound and can be set to fail, time out or print given output. When Units' second
 * constructor argument is true, every argv is prefixed by nsenter into PID 1's namespaces; with
 * false it runs as is. Results come back as an Outcome, or as a value paired with one. until()
 * narrows the time bound for one chain of calls.
 */
#include "systemd/units.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_host.h"

namespace orvex::systemd {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;
using test_support::FakeHost;

// Targets PID 1 and enters its mount, UTS, IPC, network and PID namespaces; the "--" ends
// nsenter's own options.
const Strings nsenter = {"nsenter", "-t", "1", "-m", "-u", "-i", "-n", "-p", "--"};

Strings prefixed(const Strings& argv) {
  Strings out = nsenter;
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

TEST(ParseUnitList, TakesOrvexServicesFromAnyColumn) {
  // Names are taken whether or not a marker precedes them and even when the state is not-found. A
  // repeated unit counts once, a .socket unit is skipped, and a name mentioned on another unit's
  // line, as in the other.service row, is not taken.
  const std::string output =
      "orvex-mnt-a-0123456789abcdef.service loaded active running /opt/orvex/bin/orvex a /mnt/a\n"
      "\xE2\x97\x8F orvex-mnt-b-0123456789abcdef.service loaded failed failed /opt/orvex/bin/orvex b\n"
      "orvex-mnt-c-0123456789abcdef.service not-found inactive dead orvex-mnt-c-0123456789abcdef.service\n"
      "orvex-mnt-a-0123456789abcdef.service loaded active running again\n"
      "orvex-helper.socket loaded active listening\n"
      "other.service loaded active running mentions orvex-x.service\n"
      "\n";
  // Names come back without ".service", in first-seen order.
  EXPECT_THAT(parse_unit_list(output, "orvex-"), ElementsAre("orvex-mnt-a-0123456789abcdef", "orvex-mnt-b-0123456789abcdef",
                                                   "orvex-mnt-c-0123456789abcdef"));
  EXPECT_THAT(parse_unit_list("", "orvex-"), IsEmpty());
}

// Only the "Overall exposure level" line counts: its number and word are kept, with the arrow in
// front and the symbol after it dropped. Either arrow form works. A table without that line, empty
// input, or control bytes in place of a level give nullopt.
TEST(ParseExposure, TakesTheOverallLevelAndItsWord) {
  const std::string table = "  NAME  DESCRIPTION  EXPOSURE\n\xE2\x9C\x97 PrivateNetwork=  Service has access 0.5\n";
  const std::string arrow = "\xE2\x86\x92", smile = " \xF0\x9F\x99\x82";
  EXPECT_EQ(parse_exposure(table + "\n" + arrow + " Overall exposure level for orvex-a.service: 4.0 OK" + smile + "\n"),
            "4.0 OK");
  EXPECT_EQ(parse_exposure("-> Overall exposure level for orvex-a.service: 9.6 UNSAFE\n"), "9.6 UNSAFE");
  EXPECT_EQ(parse_exposure(table), std::nullopt);
  EXPECT_EQ(parse_exposure(""), std::nullopt);
  EXPECT_EQ(parse_exposure("Overall exposure level for x: \x1b[2J\n"), std::nullopt);
}

// Exactly one trailing ".service" is removed; any other suffix is left alone.
TEST(BareUnitName, TakesOffOneServiceSuffix) {
  EXPECT_EQ(bare_unit_name("orvex-a.service"), "orvex-a");
  EXPECT_EQ(bare_unit_name("orvex-a"), "orvex-a");
  EXPECT_EQ(bare_unit_name("orvex-a.service.service"), "orvex-a.service");
  EXPECT_EQ(bare_unit_name("orvex-a.socket"), "orvex-a.socket");
}

// Blocks split at blank lines, and a run of blank lines makes no empty block. A line without '='
// is dropped, a value keeps everything after the first '=', and property() gives "" for a key the
// block lacks.
TEST(ParseShow, ReadsBlocksInOrderKeepingEveryEqualsSignOfAValue) {
  const auto blocks = parse_show("Id=a.service\nEnvironment=X=y=z\nnot a property\n\n\nId=b.service\nMainPID=0");
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(property(blocks[0], "Environment"), "X=y=z");
  EXPECT_EQ(property(blocks[0], "MainPID"), "");
  EXPECT_EQ(property(blocks[1], "Id"), "b.service");
  EXPECT_EQ(property(blocks[1], "MainPID"), "0");
  EXPECT_THAT(parse_show(""), IsEmpty());
}

// Every command runs under the one bound, through namespace entry, and what
// came of it reaches the caller typed.
TEST(Units, EveryCommandRunsUnderTheBoundAndAnswersTyped) {
  FakeHost host;
  Units units(host, true, 7s);
  // Stop is set to fail and umount to time out; every other command succeeds.
  host.fail("systemctl stop", "nsenter exited with exit status: 5: not loaded");
  host.time_out("umount");

  // Kill sends SIGKILL through systemctl and adds ".service" to the bare name.
  EXPECT_TRUE(units.kill("u").done());
  const Outcome stopped = units.stop("u");
  EXPECT_EQ(stopped.kind, Outcome::Kind::failed);
  EXPECT_EQ(stopped.text, "nsenter exited with exit status: 5: not loaded");
  const Outcome unmounted = units.unmount("/t", Units::Lazy::yes);
  EXPECT_TRUE(unmounted.timed_out());
  // The timeout text names nsenter, the program actually run, and the 7 s bound.
  EXPECT_EQ(unmounted.text, "nsenter did not finish within 7s and was killed");
  EXPECT_TRUE(units.reach_host().done());
  // The "--" in the recorded mount argv keeps a path starting with '-' from being read as an
  // option.
  EXPECT_TRUE(units.bind("/k/shared/d", "-/t x").done());
  EXPECT_TRUE(units.unmount("/t", Units::Lazy::no).timed_out());

  const auto runs = host.runs();
  ASSERT_EQ(runs.size(), 6u);
  EXPECT_EQ(runs[0].argv, prefixed({"systemctl", "kill", "--signal=SIGKILL", "u.service"}));
  EXPECT_EQ(runs[1].argv, prefixed({"systemctl", "stop", "u.service"}));
  EXPECT_EQ(runs[2].argv, prefixed({"umount", "-l", "/t"}));
  EXPECT_EQ(runs[3].argv, prefixed({"true"}));
  EXPECT_EQ(runs[4].argv, prefixed({"mount", "--bind", "--", "/k/shared/d", "-/t x"}));
  EXPECT_EQ(runs[5].argv, prefixed({"umount", "/t"}));
  // Each run, failed or timed out, carried the constructor's bound.
  for (const auto& run : runs) EXPECT_EQ(run.bound, 7s);
}

// A call with a time of its own runs each command under what is left of it
// when that is less than the bound, and runs none once it is over.
TEST(Units, UntilADeadlineEveryCommandGetsWhatIsLeftOfIt) {
  FakeHost host;
  const Units units(host, false, 30s);
  // A deadline an hour away is longer than the 30 s bound, so the bound is kept.
  EXPECT_TRUE(units.until(std::chrono::steady_clock::now() + 1h).stop("u").done());
  // The nearer 5 s deadline holds even though a later until() offers an hour, so the run gets a
  // bit under 5 s.
  EXPECT_TRUE(units.until(std::chrono::steady_clock::now() + 5s).until(std::chrono::steady_clock::now() + 1h).stop("u").done());
  const Outcome over = units.until(std::chrono::steady_clock::now() - 1ms).kill("u");
  EXPECT_TRUE(over.timed_out());
  // A deadline already past runs nothing; only two runs are recorded below.
  EXPECT_EQ(over.text, "systemctl was not run: the call's time had run out");
  const auto runs = host.runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].bound, 30s);
  EXPECT_GT(runs[1].bound, 4s);
  EXPECT_LE(runs[1].bound, 5s);
}

TEST(Units, StartRunsTheSpecsSystemdRunLine) {
  FakeHost host;
  Units units(host, true, 30s);
  UnitSpec spec{.unit = "u",
                .environment_file_path = "/proc/7/root/f",
                .setenv = {{"ORVEX_ENDPOINT", "http://e"}},
                .program = "/p",
                .args = {"a$b"},
                .limits = {.tasks_max = "64"}};
  EXPECT_TRUE(units.start(spec).done());
  spec.confined = true;
  EXPECT_TRUE(units.start(spec).done());

  const auto argvs = host.argvs();
  ASSERT_EQ(argvs.size(), 2u);
  // Order: unit, description, --collect, --quiet, the limit elements, EnvironmentFile, setenv
  // pairs, program and arguments. The "$" in an argument is doubled to "$$" so systemd does not
  // expand it.
  EXPECT_EQ(argvs[0], prefixed({"systemd-run", "--unit=u", "--description=Orvex mount u", "--collect", "--quiet",
                                "--property=TasksMax=64", "--property=EnvironmentFile=/proc/7/root/f",
                                "--setenv=ORVEX_ENDPOINT=http://e", "/p", "a$$b"}));
  // Index 6 past the prefix is just after the one TasksMax element, where confinement's property
  // now sits.
  EXPECT_EQ(argvs[1].at(nsenter.size() + 6), "--property=NoNewPrivileges=yes");
}

TEST(Units, MainPidIsANumberOrAFailure) {
  struct Case {
    std::string printed;
    bool done;
    pid_t pid;
  };
  // Only unsigned decimal text reads as a pid; 0 is accepted, while empty output, trailing letters
  // and a minus sign fail.
  const std::vector<Case> cases = {
      {"1234\n", true, 1234}, {"0\n", true, 0}, {"", false, 0}, {"12ab\n", false, 0}, {"-1\n", false, 0},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.set_output("systemctl show", c.printed);
    const auto pid = Units(host, false, 1s).main_pid("u");
    EXPECT_EQ(pid.done(), c.done) << c.printed;
    if (c.done) {
      EXPECT_EQ(pid.value, c.pid) << c.printed;
    }
  }
  FakeHost host;
  host.time_out("systemctl show");
  // A timeout comes back through the outcome rather than as a value.
  EXPECT_TRUE(Units(host, false, 1s).main_pid("u").outcome.timed_out());
}

TEST(Units, MainExitAndVersionAreReadFromShow) {
  FakeHost host;
  Units units(host, false, 1s);
  host.set_output("systemctl show -p ExecMainCode", "ExecMainCode=2\nExecMainStatus=9\n");
  host.set_output("systemctl show -p Version", "252.38\n");
  host.set_output("systemctl show -p ActiveState --value", "failed\n");
  // ExecMainCode 2 with status 9 reads as a signal with its name; later, code 1 with status 2
  // reads as "exit status 2", and code 0 as "".
  EXPECT_EQ(units.main_exit("u").value, "signal 9 (SIGKILL)");
  EXPECT_EQ(units.version().value, "252.38");
  EXPECT_EQ(units.active_state("systemd-journald").value, ActiveState::failed);
  // The last recorded argv has no nsenter prefix, since these Units were built with false.
  EXPECT_EQ(host.argvs().back(), (Strings{"systemctl", "show", "-p", "ActiveState", "--value",
                                          "systemd-journald.service"}));
  host.set_output("systemctl show -p ActiveState --value", "refreshing\n");
  // State text it does not know maps to unknown rather than a failure.
  EXPECT_EQ(units.active_state("x").value, ActiveState::unknown) << "a state of a later systemd";
}

// What systemd 252 shows of units started with and without the driver's
// bounds and confinement, and of one it does not know, read into typed
// values; nothing else it prints reaches the caller.
TEST(Units, StatusReadsWhatSystemdShowsIntoTypedValues) {
  FakeHost host;
  Units units(host, true, 1s);
  host.set_output("systemctl show",
                  "Id=orvex-a.service\nLoadState=loaded\nActiveState=active\nSubState=running\nResult=success\n"
                  "MainPID=4242\nExecMainCode=0\nExecMainStatus=0\nStateChangeTimestamp=Thu 2026-12-17 07:01:02 UTC\n"
                  "MemoryMax=268435456\nMemoryHigh=infinity\nCPUQuotaPerSecUSec=2min 3.450000s\nTasksMax=64\n"
                  "Slice=orvex.slice\nNoNewPrivileges=yes\nRestrictNamespaces=yes\nCapabilityBoundingSet=cap_sys_admin\n"
                  "Environment=ORVEX_ENDPOINT=http://x=y\n"
                  "\n"
                  "Id=orvex-b.service\nLoadState=loaded\nActiveState=failed\nSubState=failed\nResult=exit-code\n"
                  "MainPID=0\nExecMainCode=1\nExecMainStatus=2\nStateChangeTimestamp=\nMemoryMax=soon\n"
                  "CPUQuotaPerSecUSec=infinity\nNoNewPrivileges=no\nRestrictNamespaces=no\n"
                  "CapabilityBoundingSet=cap_chown cap_dac_override cap_sys_admin\n"
                  "\n"
                  "Id=orvex-c.service\nLoadState=not-found\nActiveState=inactive\nSubState=dead\n"
                  "NoNewPrivileges=yes\nRestrictNamespaces=yes\nCapabilityBoundingSet=cap_sys_admin cap_net_raw\n");
  const auto shown = units.status({"orvex-a", "orvex-b", "orvex-c"});
  ASSERT_TRUE(shown.done());
  // One show call covers every unit, with the full property list and "--" before the names.
  EXPECT_EQ(host.argvs().front(),
            prefixed({"systemctl", "show", "-p",
                      "Id,LoadState,ActiveState,SubState,Result,MainPID,ExecMainCode,ExecMainStatus,StateChangeTimestamp,"
                      "MemoryMax,MemoryHigh,CPUQuotaPerSecUSec,TasksMax,Slice,NoNewPrivileges,RestrictNamespaces,"
                      "CapabilityBoundingSet",
                      "--", "orvex-a.service", "orvex-b.service", "orvex-c.service"}));
  ASSERT_EQ(shown.value.size(), 3u);
  const UnitStatus& a = shown.value.at("orvex-a");
  EXPECT_EQ(a.name, "orvex-a");
  EXPECT_TRUE(a.known);
  EXPECT_EQ(a.state, ActiveState::active);
  EXPECT_EQ(a.sub_state, "running");
  EXPECT_EQ(a.result, "success");
  EXPECT_EQ(a.main_pid, 4242);
  EXPECT_EQ(a.main_exit, "");
  EXPECT_EQ(a.since, "Thu 2026-12-17 07:01:02 UTC");
  // Held values come in bounds order: MemoryMax, MemoryHigh, CPUQuotaPerSecUSec, TasksMax, Slice.
  EXPECT_EQ(a.limits, (HeldLimits{{{Held::Kind::amount, 268435456},
                                   {Held::Kind::unlimited},
                                   {Held::Kind::amount, 123450000},
                                   {Held::Kind::amount, 64},
                                   {Held::Kind::name, 0, "orvex.slice"}}}));
  // Here NoNewPrivileges and RestrictNamespaces are yes and the capability set is cap_sys_admin
  // alone.
  EXPECT_TRUE(a.confined);

  const UnitStatus& b = shown.value.at("orvex-b");
  EXPECT_EQ(b.state, ActiveState::failed);
  EXPECT_EQ(b.main_pid, 0);
  EXPECT_EQ(b.main_exit, "exit status 2");
  EXPECT_EQ(b.limits[0], Held{}) << "a size in no form systemd prints is unread";
  EXPECT_EQ(b.limits[2], Held{Held::Kind::unlimited});
  EXPECT_EQ(b.limits[3], Held{}) << "not printed";
  EXPECT_FALSE(b.confined);

  const UnitStatus& c = shown.value.at("orvex-c");
  EXPECT_FALSE(c.known) << "not found and inactive: systemd does not know it";
  EXPECT_FALSE(c.confined) << "a capability beside CAP_SYS_ADMIN";

  // An empty list returns an empty map without running a command.
  EXPECT_TRUE(units.status({}).value.empty());
  EXPECT_EQ(host.runs().size(), 1u) << "no command for no unit";
}

// The inspect tool's questions about the node, each answered typed.
TEST(Units, HostQuestionsAnswerTyped) {
  struct Case {
    std::string printed;
    std::optional<FileType> type;  // nullopt: no answer
  };
  // Each expected type matches the standard st_mode type bits of the hex %f output. For example,
  // 0x81ed & 0xf000 = 0x8000 is regular, and 0xa1ff gives the link type, reported as other. Text
  // that is not hex, or nothing at all, gives no answer.
  const std::vector<Case> cases = {
      {"81ed\n", FileType::regular},       {"41ed\n", FileType::directory}, {"21b6\n", FileType::character_device},
      {"61b0\n", FileType::block_device},  {"11a4\n", FileType::fifo},      {"c1ff\n", FileType::socket},
      {"a1ff\n", FileType::other},         {"regular file\n", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.set_output("stat", c.printed);
    const auto type = Units(host, true, 1s).file_type("/dev/fuse");
    EXPECT_EQ(host.argvs().front(), prefixed({"stat", "-L", "-c", "%f", "--", "/dev/fuse"}));
    EXPECT_EQ(type.done(), c.type.has_value()) << c.printed;
    if (c.type) {
      EXPECT_EQ(type.value, *c.type) << c.printed;
    }
  }

  FakeHost host;
  Units units(host, true, 1s);
  host.set_output("cat /proc/1/comm", "systemd\n");
  host.set_output("cat /proc/self/mountinfo", "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n");
  host.fail("test", "nsenter exited with exit status: 1: ");
  // reach_host just runs true inside the namespaces.
  EXPECT_TRUE(units.reach_host().done());
  // The trailing newline of /proc/1/comm is dropped, while the mount table comes back verbatim.
  EXPECT_EQ(units.init_name().value, "systemd");
  EXPECT_EQ(units.host_mount_table().value, "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n");
  // A failing test -x is reported as not done.
  EXPECT_FALSE(units.executable("/opt/orvex/bin/orvex").done());
  EXPECT_THAT(host.argvs(), ElementsAre(prefixed({"true"}), prefixed({"cat", "/proc/1/comm"}),
                                        prefixed({"cat", "/proc/self/mountinfo"}),
                                        prefixed({"test", "-x", "/opt/orvex/bin/orvex"})));
}

TEST(Units, JournalUnitsAreTheServicesEitherFieldNames) {
  FakeHost host;
  Units units(host, false, 1s);
  host.set_output("journalctl --field=UNIT", "init.scope\norvex-b.service\norvex-a.service\n");
  host.set_output("journalctl --field=_SYSTEMD_UNIT", "orvex-a.service\norvex-c.service\nother.service\norvex-x.socket\n");
  const auto logged = units.journal_units("orvex-");
  ASSERT_TRUE(logged.done());
  // UNIT names come first, then new _SYSTEMD_UNIT ones, each once. Non-service units and names
  // without the prefix are skipped.
  EXPECT_THAT(logged.value, ElementsAre("orvex-b", "orvex-a", "orvex-c"));

  host.fail("journalctl --field=UNIT", "nsenter exited with exit status: 1: ");
  EXPECT_THAT(units.journal_units("orvex-").value, ElementsAre("orvex-a", "orvex-c")) << "the other field still counts";
  // With both fields failing, the call fails with the command's text.
  host.fail("journalctl", "nsenter exited with exit status: 1: no journal");
  const auto none = units.journal_units("orvex-");
  EXPECT_FALSE(none.done());
  EXPECT_EQ(none.outcome.text, "nsenter exited with exit status: 1: no journal");
}

TEST(Units, JournalTailTellsTheProgramsLinesFromSystemdsRecordOfTheEnd) {
  FakeHost host;
  const std::string entries =
      "_SYSTEMD_UNIT=u.service\nMESSAGE=mount failed: bad key\n\n"
      "_SYSTEMD_UNIT=init.scope\nUNIT=u.service\nMESSAGE=u.service: Main process exited\nEXIT_CODE=exited\n"
      "EXIT_STATUS=1\n\n"
      "_SYSTEMD_UNIT=other.service\nMESSAGE=not ours\n\n";
  host.set_output("journalctl", entries);
  // Lines logged by u.service itself become lines, while the entry systemd wrote about it
  // (UNIT=u.service with exit code and status) gives how it ended. Entries of other units are
  // ignored.
  const auto tail = Units(host, false, 1s).journal_tail("u", 30);
  ASSERT_TRUE(tail.done());
  EXPECT_EQ(tail.value.how, "exit status 1");
  EXPECT_THAT(tail.value.lines, ElementsAre("mount failed: bad key"));
}

}  // namespace
}  // namespace orvex::systemd
