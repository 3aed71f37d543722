// The three commands' questions to the host, against the recording fake:
// which commands run (all of them read-only), what they make of the answers,
// and the verdict of each check.
#include "diagnose/queries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "fake_host.h"
#include "kubelet/target.h"
#include "mounter/mounter.h"
#include "mounter/unit_name.h"

namespace orvex::diagnose {
namespace {

using namespace std::chrono_literals;
using test_support::FakeHost;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Argv = std::vector<std::string>;

// nsenter enters the mount, UTS, IPC, network and PID namespaces of PID 1, and "--" ends its
// options. With namespace entry on, every host command is expected to start with these words.
const Argv nsenter = {"nsenter", "-t", "1", "-m", "-u", "-i", "-n", "-p", "--"};
const std::string uid = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// For example, target_of("pv-live") gives
// /var/lib/kubelet/pods/<uid>/volumes/kubernetes.io~csi/pv-live/mount; the tests expect the pod
// and volume to be read back from this layout.
std::string target_of(const std::string& volume, const std::string& pod = uid) {
  return "/var/lib/kubelet/pods/" + pod + "/volumes/kubernetes.io~csi/" + volume + "/mount";
}

// Builds the argv a host command should have when namespace entry is on, so expectations stay
// short.
Argv on_host(Argv argv) {
  Argv out = nsenter;
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// One unit's KEY=VALUE block as systemctl show prints it; the defaults describe a unit that ended
// cleanly. The fixtures separate blocks of several units with a blank line.
std::string show_block(const std::string& unit, const std::string& active, const std::string& sub,
                       const std::string& result = "success", const std::string& code = "0",
                       const std::string& status = "0") {
  return "Id=" + unit + ".service\nLoadState=loaded\nActiveState=" + active + "\nSubState=" + sub +
         "\nResult=" + result + "\nExecMainCode=" + code + "\nExecMainStatus=" + status +
         "\nStateChangeTimestamp=Thu 2026-12-17 07:00:00 UTC\n";
}

// Positionally: namespace entry on, the mount program's path and the kubelet root. command_timeout
// keeps its default, and the tests compare against that default.
const Settings settings{true, "/opt/orvex/bin/orvex", "/var/lib/kubelet"};

// What the tool asks systemd of each unit: its state and bounds, never its
// environment or command line.
const std::string show_properties =
    "Id,LoadState,ActiveState,SubState,Result,MainPID,ExecMainCode,ExecMainStatus,StateChangeTimestamp,MemoryMax,"
    "MemoryHigh,CPUQuotaPerSecUSec,TasksMax,Slice,NoNewPrivileges,RestrictNamespaces,CapabilityBoundingSet";

// Three volumes of one pod: live, stale with its unit collected, and a unit
// that runs without a mount.
class StatusAndWhy : public ::testing::Test {
 protected:
  // live is mounted and answers its probe. stale is in the table but its probe fails, and it has
  // no listed unit. unmounted has a running unit but no table line.
  void SetUp() override {
    host.add_mount(live);
    host.add_mount(stale);
    host.set_live(stale, false);
    // Each list-units line gives name, load, active and sub state, then a description. The live
    // unit's description ends in its target, while the unmounted unit's description names no path.
    host.set_output("systemctl list-units", mounter::unit_name(live) +
                                                ".service loaded active running /opt/orvex/bin/orvex b " + live + "\n" +
                                                mounter::unit_name(unmounted) + ".service loaded active running x\n");
    // Only the two listed units get a show block, matching the units that the single show call
    // asks for.
    host.set_output("systemctl show -p " + show_properties,
                    show_block(mounter::unit_name(live), "active", "running") + "\n" +
                        show_block(mounter::unit_name(unmounted), "active", "running") + "\n");
  }

  FakeHost host;
  const std::string live = target_of("pv-live");
  const std::string stale = target_of("pv-stale");
  const std::string unmounted = target_of("pv-unmounted");
};

TEST_F(StatusAndWhy, StatusJoinsTheMountTableAndTheUnitsThroughNamespaceEntry) {
  const auto result = collect_status(host, settings);
  ASSERT_TRUE(std::holds_alternative<std::vector<StatusRow>>(result)) << std::get<std::string>(result);
  const auto& rows = std::get<std::vector<StatusRow>>(result);
  // Mounts come first in table order, then units without a mount, for three rows from two mounts
  // and two units.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].target, live);
  EXPECT_EQ(rows[0].mount, MountState::live);
  EXPECT_THAT(rows[0].flags, IsEmpty());
  EXPECT_EQ(rows[1].target, stale);
  EXPECT_EQ(rows[1].mount, MountState::stale);
  EXPECT_EQ(rows[1].unit_state, "gone");
  // The flags come in a fixed order: the mount state first, then the missing unit.
  EXPECT_THAT(rows[1].flags, ElementsAre("stale", "no-unit"));
  EXPECT_EQ(rows[2].unit, mounter::unit_name(unmounted));
  EXPECT_EQ(rows[2].target, std::nullopt);
  // The unit's description names no path, yet the pod and volume come back, so they are derived
  // from the unit name.
  EXPECT_EQ(rows[2].pod, (KubeletTarget{uid, "pv-unmounted"}));
  EXPECT_THAT(rows[2].flags, ElementsAre("no-mount"));

  // Exactly two commands run: one list-units over all orvex-* services, then one show for only the
  // units it returned. The stale mount adds no command because it has no unit.
  EXPECT_THAT(host.argvs(), ElementsAre(on_host({"systemctl", "list-units", "--all", "--plain", "--no-legend",
                                                 "--no-pager", "--full", "--type=service", "orvex-*"}),
                                        on_host({"systemctl", "show", "-p", show_properties,
                                                 "--", mounter::unit_name(live) + ".service",
                                                 mounter::unit_name(unmounted) + ".service"})));
  // The tool's own bound on each, so that a stalled systemd cannot hold it.
  for (const auto& run : host.runs()) EXPECT_EQ(run.bound, settings.command_timeout);
}

// Every mount is probed at once under the driver's own bound: N hung mounts
// cost one bound, and the tool calls hung what the driver calls hung.
TEST_F(StatusAndWhy, ProbesEveryMountAtOnceUnderTheDriversBound) {
  // A third mount, so three probes must meet in the callback below.
  host.add_mount(unmounted);
  std::mutex mutex;
  std::condition_variable all_in;
  int waiting = 0;
  bool together = true;
  // Runs inside each probe; the counter and flag are guarded by the mutex, because the probes are
  // expected on separate threads.
  host.on_probe([&](const std::string&) {
    std::unique_lock lock(mutex);
    ++waiting;
    all_in.notify_all();
    // A probe that waits here for the others would wait forever if they ran
    // one after another; the bound only ends a failing run.
    together = all_in.wait_for(lock, 30s, [&] { return waiting == 3; }) && together;
  });
  const auto result = collect_status(host, settings);
  ASSERT_TRUE(std::holds_alternative<std::vector<StatusRow>>(result));
  EXPECT_TRUE(together) << "the probes ran one after another";
  // Each probe gets the driver's 10s. The next line ties it to Mounter::default_probe_timeout, so
  // the two cannot drift apart.
  EXPECT_THAT(host.probe_bounds(), ElementsAre(10s, 10s, 10s));
  EXPECT_EQ(host.probe_bounds().front(), mounter::Mounter::default_probe_timeout);
}

TEST_F(StatusAndWhy, StatusWithoutNamespaceEntryRunsTheSameCommandsDirectly) {
  const Settings direct{false, "/opt/orvex/bin/orvex", "/var/lib/kubelet"};
  ASSERT_TRUE(std::holds_alternative<std::vector<StatusRow>>(collect_status(host, direct)));
  // Without namespace entry, the same systemctl argv runs as is, with no nsenter prefix.
  for (const auto& argv : host.argvs()) EXPECT_EQ(argv.front(), "systemctl");
}

TEST_F(StatusAndWhy, StatusStopsAtAnUnreadableTableOrAFailedSystemctl) {
  {
    FakeHost broken;
    // Only the first mountinfo read fails, with errno 13.
    broken.fail_mountinfo_call(1, IoError{13, "Permission denied (os error 13)"});
    const auto result = collect_status(broken, settings);
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_EQ(std::get<std::string>(result), "cannot read the mount table: Permission denied (os error 13)");
    // The table is read before anything else, so a failed read stops collect_status before any
    // command runs.
    EXPECT_THAT(broken.argvs(), IsEmpty());
  }
  // Even with a readable table, a failed show call replaces all rows with a prefixed error rather
  // than giving a partial answer.
  host.fail("systemctl show", "nsenter exited with exit status: 1: Failed to connect to bus");
  const auto result = collect_status(host, settings);
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_EQ(std::get<std::string>(result),
            "cannot read the Orvex units' state: nsenter exited with exit status: 1: Failed to connect to bus");
}

TEST_F(StatusAndWhy, WhyOfATargetShowsItsUnitAndTheEndOfItsJournal) {
  // journald reports active, so the journal is read. The systemd-analyze answer ends in a score
  // line, and from "4.0 OK :-)" only "4.0 OK" is kept.
  host.set_output("systemctl show -p ActiveState --value systemd-journald.service", "active\n");
  host.set_output("journalctl -u", "Started orvex.\nbucket b refused: HTTP 403 \x1b[2J\n");
  host.set_output("systemctl show -p " + show_properties,
                  show_block(mounter::unit_name(live), "active", "running"));
  host.set_output("systemd-analyze security", "  NAME  DESCRIPTION  EXPOSURE\n\n-> Overall exposure level for " +
                                 mounter::unit_name(live) + ".service: 4.0 OK :-)\n");

  // A target path selects only the unit of that mount.
  const auto result = collect_why(host, settings, live);
  ASSERT_TRUE(std::holds_alternative<std::vector<WhyUnit>>(result)) << std::get<std::string>(result);
  const auto& units = std::get<std::vector<WhyUnit>>(result);
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].unit, mounter::unit_name(live));
  EXPECT_EQ(units[0].mount, MountState::live);
  EXPECT_EQ(units[0].state, "active");
  EXPECT_EQ(units[0].journal, Journal::lines);
  // The output is split on newlines without an empty last element, and each line is kept byte for
  // byte, control bytes included.
  EXPECT_THAT(units[0].journal_lines, ElementsAre("Started orvex.", "bucket b refused: HTTP 403 \x1b[2J"));
  EXPECT_EQ(units[0].exposure, "4.0 OK");

  const auto argvs = host.argvs();
  // The rating runs second to last and the journal last. journalctl asks for the last 20 messages,
  // without metadata, pager or hints.
  EXPECT_EQ(argvs.end()[-2], on_host({"systemd-analyze", "security", "--no-pager",
                                      mounter::unit_name(live) + ".service"}));
  EXPECT_EQ(argvs.back(), on_host({"journalctl", "-u", mounter::unit_name(live) + ".service", "-n", "20", "-o", "cat",
                                   "--no-pager", "-q"}));
  // Checked over every argument of every command, so a property list that asked for a unit's
  // environment would fail here.
  for (const auto& argv : argvs) {
    for (const auto& arg : argv) EXPECT_THAT(arg, ::testing::Not(HasSubstr("Environment")));
  }
}

// A node without systemd-analyze, or one that never answers, still gets
// its answer; a unit systemd no longer knows is not rated.
TEST_F(StatusAndWhy, WhyWithoutARatingSaysWhy) {
  // systemd-analyze fails as if timed out; a pod UID selects all three of the pod's units.
  host.fail("systemd-analyze", "nsenter did not finish within 10s and was killed");
  const auto units = std::get<std::vector<WhyUnit>>(collect_why(host, settings, uid));
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[0].exposure, std::nullopt);
  // The reason is given in place of a rating, prefixed with the command that failed.
  EXPECT_EQ(units[0].exposure_note,
            "systemd-analyze security failed: nsenter did not finish within 10s and was killed");
  EXPECT_EQ(units[1].state, "gone");
  EXPECT_EQ(units[1].exposure_note, "");
  // The stale mount's unit is gone and is never rated, so only two ratings run.
  int rated = 0;
  for (const auto& argv : host.argvs()) rated += FakeHost::command_of(argv) == "systemd-analyze";
  EXPECT_EQ(rated, 2) << "the live unit and the unmounted one";
}

TEST_F(StatusAndWhy, WhyWithoutAJournalSaysSoAndStillShowsTheState) {
  host.set_output("systemctl show -p ActiveState --value systemd-journald.service", "inactive\n");
  // A unit name with ".service" is matched against the names derived from mount targets, which is
  // how the stale mount is found without any unit.
  const auto result = collect_why(host, settings, mounter::unit_name(stale) + ".service");
  const auto& units = std::get<std::vector<WhyUnit>>(result);
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].target, stale) << "found in the mount table by its unit name";
  EXPECT_EQ(units[0].mount, MountState::stale);
  EXPECT_EQ(units[0].state, "gone");
  EXPECT_EQ(units[0].journal, Journal::unavailable);
  EXPECT_EQ(units[0].journal_note, "the journal is not available on this node (systemd-journald is not running)");
  // With journald not active, journalctl is never run; the reason goes in journal_note instead.
  for (const auto& argv : host.argvs()) EXPECT_NE(FakeHost::command_of(argv), "journalctl");
}

TEST_F(StatusAndWhy, WhyOfAPodFindsItsMountsItsUnitsAndItsCollectedUnitsInTheJournal) {
  const std::string failed = target_of("pv-failed");
  host.set_output("systemctl show -p ActiveState --value systemd-journald.service", "active\n");
  const std::string collected = target_of("pv-collected");
  // The UNIT field lists a scope, the failed unit of this pod and a unit of another pod. Only the
  // failed unit belongs to this pod.
  host.set_output("journalctl --field=UNIT", "init.scope\n" + mounter::unit_name(failed) + ".service\n" +
                                                 mounter::unit_name(target_of("pv-x", "other-pod")) + ".service\n");
  // The failed unit appears in both field answers yet yields a single entry.
  host.set_output("journalctl --field=_SYSTEMD_UNIT",
                  mounter::unit_name(collected) + ".service\n" + mounter::unit_name(failed) + ".service\n");
  host.set_output("journalctl -u", "orvex: bucket refused\n");

  const auto result = collect_why(host, settings, uid);
  const auto& units = std::get<std::vector<WhyUnit>>(result);
  std::vector<std::string> names;
  for (const auto& unit : units) names.push_back(unit.unit);
  EXPECT_THAT(names, ElementsAre(mounter::unit_name(live), mounter::unit_name(stale), mounter::unit_name(unmounted),
                                 mounter::unit_name(failed), mounter::unit_name(collected)));
  // Units known only from the journal are gone. Their pod is recovered from the name, and their
  // journal is still fetched.
  EXPECT_EQ(units[3].state, "gone");
  EXPECT_EQ(units[3].pod, (KubeletTarget{uid, "pv-failed"}));
  EXPECT_THAT(units[3].journal_lines, ElementsAre("orvex: bucket refused"));
}

TEST_F(StatusAndWhy, WhyOfAnUnknownPodFindsNothing) {
  host.set_output("systemctl show -p ActiveState --value systemd-journald.service", "active\n");
  // An unknown pod gives an empty list, not an error.
  const auto result = collect_why(host, settings, "no-such-pod");
  EXPECT_THAT(std::get<std::vector<WhyUnit>>(result), IsEmpty());
}

// A mount that several pods share: the mount program's own mount in the
// shared root, and a bind mount of it at each pod's target.
class SharedMount : public ::testing::Test {
 protected:
  void SetUp() override {
    host.set_raw_table("1 0 8:1 / /var/lib/kubelet rw - ext4 /dev/sda1 rw\n"
                       "2 1 0:52 / " + directory + " rw - fuse.orvex orvex rw\n"
                       "3 1 0:52 / " + first + " rw - fuse.orvex orvex rw\n"
                       "4 1 0:52 / " + second + " rw - fuse.orvex orvex rw\n"
                       "5 1 0:53 / " + own + " rw - fuse.orvex orvex rw\n");
    host.set_output("systemctl list-units", unit + ".service loaded active running /opt/orvex/bin/orvex b\n" +
                                                mounter::unit_name(own) + ".service loaded active running x\n");
    host.set_output("systemctl show -p " + show_properties,
                    show_block(unit, "active", "running") + "\n" +
                        show_block(mounter::unit_name(own), "active", "running") + "\n");
    host.set_output("systemctl show -p ActiveState --value systemd-journald.service", "active\n");
    host.set_output("journalctl -u", "serving\n");
  }

  // Returns the unit names that collect_why gives for one argument; it assumes the call succeeds.
  std::vector<std::string> units_of(const std::string& argument) {
    const auto result = collect_why(host, settings, argument);
    std::vector<std::string> names;
    for (const auto& why : std::get<std::vector<WhyUnit>>(result)) names.push_back(why.unit);
    return names;
  }

  FakeHost host;
  // shared_unit_name and shared_directory both derive from this digest, so the unit and the
  // directory belong together.
  const std::string digest = "0123456789abcdef0123456789abcdef";
  const std::string unit = mounter::shared_unit_name(digest);
  const std::string directory = kubelet::shared_directory("/var/lib/kubelet", digest);
  const std::string first = target_of("pv-shared");
  const std::string second = target_of("pv-shared", "other-pod");
  const std::string own = target_of("pv-own");
};

TEST_F(SharedMount, StatusShowsItsUnitOnceWithItsTargets) {
  const auto result = collect_status(host, settings);
  ASSERT_TRUE(std::holds_alternative<std::vector<StatusRow>>(result)) << std::get<std::string>(result);
  const auto& rows = std::get<std::vector<StatusRow>>(result);
  // Two rows, not four: the shared unit appears once, with the directory as its target and both
  // bind targets listed, and the pod's own mount gets its own row.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].unit, unit);
  EXPECT_EQ(rows[0].target, directory);
  EXPECT_THAT(rows[0].shared_targets, ElementsAre(first, second));
  EXPECT_EQ(rows[0].unit_state, "active");
  EXPECT_THAT(rows[0].flags, IsEmpty());
  EXPECT_EQ(rows[1].unit, mounter::unit_name(own));
}

TEST_F(SharedMount, WhyOfATargetNamesItsSharedUnitAndTheOtherPods) {
  const auto result = collect_why(host, settings, first);
  const auto& units = std::get<std::vector<WhyUnit>>(result);
  ASSERT_EQ(units.size(), 1u);
  // pv-shared has no unit of its own, so it is explained by the shared unit, and shared_with
  // excludes the target that was asked about.
  EXPECT_EQ(units[0].unit, unit) << "no unit of its own";
  EXPECT_EQ(units[0].target, first);
  EXPECT_EQ(units[0].pod, (KubeletTarget{uid, "pv-shared"}));
  EXPECT_THAT(units[0].shared_with, ElementsAre(second));
  EXPECT_EQ(units[0].mount, MountState::live);
  EXPECT_EQ(units[0].state, "active");
  EXPECT_THAT(units[0].journal_lines, ElementsAre("serving"));
  EXPECT_EQ(host.argvs().back(),
            on_host({"journalctl", "-u", unit + ".service", "-n", "20", "-o", "cat", "--no-pager", "-q"}));

  // A pod gets its shared and own units; the other pod gets only the shared one.
  EXPECT_THAT(units_of(uid), ElementsAre(unit, mounter::unit_name(own))) << "a pod's shared and own mounts";
  EXPECT_THAT(units_of("other-pod"), ElementsAre(unit));
  const auto by_unit = std::get<std::vector<WhyUnit>>(collect_why(host, settings, unit + ".service"));
  ASSERT_EQ(by_unit.size(), 1u);
  // Asked by unit name, the answer is the shared directory, with every bind target listed.
  EXPECT_EQ(by_unit[0].target, directory);
  EXPECT_THAT(by_unit[0].shared_with, ElementsAre(first, second));
}

// ---- check

// Scripts a node where every check passes.
void make_fit(FakeHost& host) {
  // PID 1's name and version, the device's and the program's mode answers, and one table that the
  // host and the driver's own view both return, so no mount is missing on either side.
  host.set_output("cat /proc/1/comm", "systemd\n");
  host.set_output("systemctl show -p Version --value", "252.38-1~deb12u1\n");
  host.set_output("stat -L -c %f -- /dev/fuse", "21b6\n");  // crw-rw-rw-
  host.set_output("stat -L -c %f -- /opt/orvex/bin/orvex", "81ed\n");  // -rwxr-xr-x
  const std::string table =
      "1 0 8:1 / /var/lib/kubelet/pods rw shared:1 - ext4 /dev/sda1 rw\n"
      "2 1 0:50 / " +
      target_of("v") + " rw shared:2 - fuse.orvex orvex rw\n";
  host.set_output("cat /proc/self/mountinfo", table);
  host.set_raw_table(table);
}

// The callback stands for the driver probe; std::nullopt means the driver answered.
std::vector<Check> run(FakeHost& host, const std::optional<std::string>& probe_error = std::nullopt,
                       const Settings& with = settings) {
  return run_checks(host, with, [&probe_error] { return probe_error; });
}

class Checks : public ::testing::Test {
 protected:
  void SetUp() override { make_fit(host); }
  FakeHost host;
};

TEST_F(Checks, AFitNodePassesEveryCheckWithReadOnlyCommands) {
  // The six checks come in a fixed order, and seven host commands run. "true" tests namespace
  // entry, and the driver probe runs no host command.
  const auto checks = run(host);
  std::vector<std::string> names;
  for (const auto& check : checks) {
    names.push_back(check.name);
    EXPECT_TRUE(check.passed) << check.name << ": " << check.detail;
    EXPECT_FALSE(check.skipped) << check.name;
    EXPECT_EQ(check.fix, "") << check.name;
  }
  EXPECT_THAT(names, ElementsAre("namespace entry", "systemd", "/dev/fuse", "mount program", "mount propagation",
                                 "driver probe"));
  // Joins PID 1's command name with the systemd version.
  EXPECT_EQ(checks[1].detail, "PID 1 is systemd 252.38-1~deb12u1");
  // "2" counts the pods mount and the FUSE mount under it, both present in the driver's view.
  EXPECT_EQ(checks[4].detail,
            "all 2 mounts under /var/lib/kubelet/pods and /var/lib/kubelet/plugins/csi.orvex.io/shared on the node "
            "are seen here");
  EXPECT_THAT(host.argvs(),
              ElementsAre(on_host({"true"}), on_host({"cat", "/proc/1/comm"}),
                          on_host({"systemctl", "show", "-p", "Version", "--value"}),
                          on_host({"stat", "-L", "-c", "%f", "--", "/dev/fuse"}),
                          on_host({"stat", "-L", "-c", "%f", "--", "/opt/orvex/bin/orvex"}),
                          on_host({"test", "-x", "/opt/orvex/bin/orvex"}), on_host({"cat", "/proc/self/mountinfo"})));
}

TEST(ChecksOfABrokenNode, EachFaultFailsItsOwnCheckWithAFix) {
  // Each case breaks one thing on an otherwise fit node and names the check that must fail, with
  // its exact detail.
  struct Case {
    std::string name;
    std::function<void(FakeHost&, std::optional<std::string>&)> break_it;  // the probe's error
    std::string failing;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"nsenter refused",
       [](FakeHost& h, auto&) {
         // The "true" command is the namespace-entry test, so its failure stands for nsenter being
         // refused.
         h.fail("true", "nsenter exited with exit status: 1: nsenter: Operation not permitted");
       },
       "namespace entry",
       "nsenter into PID 1 failed: nsenter exited with exit status: 1: nsenter: Operation not permitted"},
      {"PID 1 is not systemd", [](FakeHost& h, auto&) { h.set_output("cat /proc/1/comm", "orvex-csi-drive\n"); },
       "systemd", "PID 1 is orvex-csi-drive, not systemd"},
      {"no /dev/fuse",
       [](FakeHost& h, auto&) {
         h.fail("stat -L -c %f -- /dev/fuse", "nsenter exited with exit status: 1: stat: cannot statx");
       },
       "/dev/fuse", "missing on the node: nsenter exited with exit status: 1: stat: cannot statx"},
      {"/dev/fuse is a directory", [](FakeHost& h, auto&) { h.set_output("stat -L -c %f -- /dev/fuse", "41ed\n"); },
       "/dev/fuse", "/dev/fuse is a directory, not the FUSE device"},
      {"no mount program",
       [](FakeHost& h, auto&) {
         h.fail("stat -L -c %f -- /opt/orvex/bin/orvex", "nsenter exited with exit status: 1: No such file");
       },
       "mount program",
       "/opt/orvex/bin/orvex is missing on the node: nsenter exited with exit status: 1: No such file"},
      {"mount program is a directory",
       [](FakeHost& h, auto&) { h.set_output("stat -L -c %f -- /opt/orvex/bin/orvex", "41ed\n"); },
       "mount program", "/opt/orvex/bin/orvex is a directory, not a program"},
      {"stat answers in no known form",
       [](FakeHost& h, auto&) { h.set_output("stat -L -c %f -- /opt/orvex/bin/orvex", "regular file\n"); },
       "mount program", "/opt/orvex/bin/orvex is missing on the node: unexpected answer from stat"},
      {"mount program not executable",
       [](FakeHost& h, auto&) { h.fail("test -x", "nsenter exited with exit status: 1: "); }, "mount program",
       "/opt/orvex/bin/orvex is not executable"},
      {"propagation does not reach the driver",
       [](FakeHost& h, auto&) { h.set_raw_table("1 0 8:1 / /var/lib/kubelet/pods rw - ext4 /dev/sda1 rw\n"); },
       "mount propagation",
       "1 of 2 mounts under /var/lib/kubelet/pods and /var/lib/kubelet/plugins/csi.orvex.io/shared on the node are "
       "not seen here, e.g. " + target_of("v")},
      {"driver does not answer", [](FakeHost&, auto& probe) { probe = "no answer on /csi/csi.sock: connect failed"; },
       "driver probe", "no answer on /csi/csi.sock: connect failed"},
  };
  // A fresh, fit host for each case, so the faults never add up.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    make_fit(host);
    std::optional<std::string> probe_error;
    c.break_it(host, probe_error);
    for (const auto& check : run(host, probe_error)) {
      if (check.name == c.failing) {
        EXPECT_FALSE(check.passed);
        EXPECT_EQ(check.detail, c.detail);
        EXPECT_NE(check.fix, "");
      } else if (c.failing == "namespace entry" && check.name != "driver probe") {
        EXPECT_FALSE(check.passed) << check.name;
        EXPECT_EQ(check.detail, "not checked: no host command runs without namespace entry");
        EXPECT_EQ(check.fix, "make namespace entry work first");
      } else {
        // Every other check must pass, which shows that each fault stays within its own check.
        EXPECT_TRUE(check.passed) << check.name << ": " << check.detail;
      }
    }
  }
}

// A node whose kubelet directory is a mount of its own and where another
// driver stages volumes under plugins/: the driver sees neither, and needs
// neither. Only the pods directory and the shared root count.
TEST_F(Checks, PropagationJudgesOnlyTheDirectoriesTheDriverNeeds) {
  const std::string shared = "/var/lib/kubelet/plugins/csi.orvex.io/shared/0123456789abcdef0123456789abcdef";
  const std::string pods = "1 0 8:1 / /var/lib/kubelet/pods rw shared:1 - ext4 /dev/sda1 rw\n"
                           "2 1 0:50 / " + target_of("v") + " rw shared:2 - fuse.orvex orvex rw\n";
  // The node also mounts the kubelet directory itself and another driver's staging path under
  // plugins/. The driver sees neither, yet the check passes with a count of 3: the two pods lines
  // plus the shared mount.
  const std::string node =
      "9 0 8:2 / /var/lib/kubelet rw shared:5 - ext4 /dev/sdb1 rw\n"
      "10 9 8:3 / /var/lib/kubelet/plugins/kubernetes.io/csi/other.csi.io/abc/globalmount rw shared:6 - ext4 "
      "/dev/sdc rw\n" +
      pods + "3 0 0:52 / " + shared + " rw shared:3 - fuse.orvex orvex rw\n";
  host.set_output("cat /proc/self/mountinfo", node);
  host.set_raw_table(pods + "3 0 0:52 / " + shared + " rw shared:3 - fuse.orvex orvex rw\n");
  Check propagation = run(host)[4];
  EXPECT_TRUE(propagation.passed) << propagation.detail;
  EXPECT_EQ(propagation.detail,
            "all 3 mounts under /var/lib/kubelet/pods and /var/lib/kubelet/plugins/csi.orvex.io/shared on the node "
            "are seen here");

  // Removing the shared mount from the driver's view makes 1 of 3 missing. That path is the
  // example given, and the fix names both directories that need Bidirectional propagation.
  host.set_raw_table(pods);
  propagation = run(host)[4];
  EXPECT_FALSE(propagation.passed);
  EXPECT_EQ(propagation.detail,
            "1 of 3 mounts under /var/lib/kubelet/pods and /var/lib/kubelet/plugins/csi.orvex.io/shared on the node "
            "are not seen here, e.g. " + shared);
  EXPECT_EQ(propagation.fix,
            "mount each of /var/lib/kubelet/pods and /var/lib/kubelet/plugins/csi.orvex.io/shared into the driver's "
            "container at the same path with mountPropagation: Bidirectional");
}

TEST_F(Checks, WithoutNamespaceEntryTheEntryCheckIsSkippedAndCommandsRunDirectly) {
  // With namespace entry off, the entry check is marked skipped yet passed, and every command runs
  // without nsenter.
  const auto checks = run(host, std::nullopt, {false, "/opt/orvex/bin/orvex", "/var/lib/kubelet"});
  EXPECT_TRUE(checks[0].skipped);
  EXPECT_TRUE(checks[0].passed);
  for (const auto& check : checks) EXPECT_TRUE(check.passed) << check.name;
  for (const auto& argv : host.argvs()) EXPECT_NE(argv.front(), "nsenter");
}

}  // namespace
}  // namespace orvex::diagnose
