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

// A pod UID in the hyphenated form that subject_of takes for a pod; target embeds it.
const std::string uid = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// The kubelet target of that pod's volume pv-data.1, from which kubelet_target and build_status
// read the pod and the volume.
const std::string target = "/var/lib/kubelet/pods/" + uid + "/volumes/kubernetes.io~csi/pv-data.1/mount";

// A unit's bounds as systemd holds them, back in the form they were set in.
TEST(UnitBounds, ShowsWhatIsSetAsItWasGiven) {
  using systemd::Held;
  // The three kinds of Held the cases are built from: unlimited, a number and a slice name.
  const Held infinity{.kind = Held::Kind::unlimited};
  const auto amount = [](std::uint64_t value) { return Held{.kind = Held::Kind::amount, .amount = value}; };
  const Held slice{.kind = Held::Kind::name, .name = "orvex.slice"};
  struct Case {
    std::vector<Held> held;  // memory_max, memory_high, cpu_quota, tasks_max, slice; the rest unread
    std::vector<std::string> bounds;
  };
  // Worked numbers: 268435456 bytes is 256 × 1048576, so 256M. 12637966336 is 12341764 × 1024 but
  // not a whole number of mebibytes, so it stays in K. 1000 is no multiple of 1024 and is shown
  // plain. A CPU quota is microseconds per second, 10000 to a percent: 500000 is 50% and
  // 10000000000 is 1000000%. 1500 is not a whole percent, so it is shown in its own unit.
  // Infinity, default entries and the slice add nothing.
  const std::vector<Case> cases = {
      {{}, {}},
      {{infinity, infinity, infinity, infinity, slice}, {}},
      {{amount(268435456), amount(201326592), amount(500000), amount(64), slice},
       {"MemoryMax=256M", "MemoryHigh=192M", "CPUQuota=50%", "TasksMax=64"}},
      {{amount(1099511627776), amount(12637966336), amount(10000)},
       {"MemoryMax=1T", "MemoryHigh=12341764K", "CPUQuota=1%"}},
      {{amount(1000), {}, amount(1000000)}, {"MemoryMax=1000", "CPUQuota=100%"}},
      {{amount(0), {}, amount(2500000)}, {"MemoryMax=0", "CPUQuota=250%"}},
      {{{}, {}, amount(10000000000)}, {"CPUQuota=1000000%"}},
      {{{}, {}, amount(1500)}, {"CPUQuotaPerSecUSec=1500us"}},
      {{{}, {}, {}, amount(4915)}, {"TasksMax=4915"}},
  };
  for (const auto& c : cases) {
    UnitInfo unit;
    // Each case starts from a fresh UnitInfo, and the held values fill limits in order from its
    // first slot. Slots past the case's list keep their default, which shows no bound.
    std::copy(c.held.begin(), c.held.end(), unit.limits.begin());
    EXPECT_EQ(unit_bounds(unit), c.bounds) << ::testing::PrintToString(c.bounds);
  }
}

// Builds a unit systemd knows, named as the mounter names the unit of path. Its since is
// since-<state>, so a row's since shows which unit record it came from.
UnitInfo unit(const std::string& path, systemd::ActiveState state) {
  UnitInfo info;
  info.name = mounter::unit_name(path);
  info.known = true;
  info.state = state;
  info.since = "since-" + std::string(systemd::to_string(state));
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
  // Only /mnt/with-unit has a unit here. That is what admits its s3fs mount, though neither its
  // type nor its source says orvex.
  const std::map<std::string, UnitInfo> units = {
      {mounter::unit_name("/mnt/with-unit"), unit("/mnt/with-unit", systemd::ActiveState::active)}};
  std::vector<std::string> points;
  for (const auto& m : orvex_mounts(table, {}, units)) points.push_back(m.mount_point);
  // The order is that of the table. A stacked mount point appears once, and the ext4 volume at a
  // CSI target is left out although its path has a target's shape.
  EXPECT_THAT(points, ElementsAre(target, "/mnt/with-unit", "/mnt/named", "/mnt/sourced"));
}

TEST(BuildStatus, FlagsStaleMountsMountsWithoutUnitsAndUnitsWithoutMounts) {
  using systemd::ActiveState;
  struct Case {
    std::string name;
    std::optional<ActiveState> unit_state;  // nullopt: systemd does not list it
    bool mounted;
    bool live;
    std::string expected_mount;
    std::string expected_unit_state;
    std::vector<std::string> flags;
  };
  // Flags come in the order stale, no-unit, failed. A mounted path is stale when its liveness is
  // false, and no-unit when its unit is gone or failed. A unit without a mount is no-mount only
  // while active, failed while failed, and unflagged while inactive. A mount whose unit is
  // activating is not flagged.
  const std::vector<Case> cases = {
      {"healthy", ActiveState::active, true, true, "live", "active", {}},
      {"stale, unit collected", std::nullopt, true, false, "stale", "gone", {"stale", "no-unit"}},
      {"stale, unit still active", ActiveState::active, true, false, "stale", "active", {"stale"}},
      {"mounted, unit failed", ActiveState::failed, true, true, "live", "failed", {"no-unit", "failed"}},
      {"mounted, unit gone", std::nullopt, true, true, "live", "gone", {"no-unit"}},
      {"mounted, unit starting", ActiveState::activating, true, true, "live", "activating", {}},
      {"unit without mount", ActiveState::active, false, true, "not-mounted", "active", {"no-mount"}},
      {"failed unit without mount", ActiveState::failed, false, true, "not-mounted", "failed", {"failed"}},
      {"inactive unit without mount", ActiveState::inactive, false, true, "not-mounted", "inactive", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<MountEntry> mounts;
    std::map<std::string, bool> live;
    std::map<std::string, UnitInfo> units;
    // Liveness is looked up by mount point and given only in the mounted cases; it plays no part
    // in the unmounted ones.
    if (c.mounted) {
      mounts.push_back({target, "fuse.orvex", "orvex"});
      live[target] = c.live;
    }
    if (c.unit_state) units[mounter::unit_name(target)] = unit(target, *c.unit_state);
    // With no shared mounts, there must be exactly one row whether it comes from the mount, the
    // unit or both.
    const auto rows = build_status(mounts, {}, live, units);
    ASSERT_EQ(rows.size(), 1u);
    const StatusRow& row = rows[0];
    EXPECT_EQ(row.unit, mounter::unit_name(target));
    EXPECT_EQ(to_string(row.mount), c.expected_mount);
    EXPECT_EQ(row.unit_state, c.expected_unit_state);
    EXPECT_EQ(row.flags, c.flags);
    EXPECT_EQ(row.pod, (KubeletTarget{uid, "pv-data.1"})) << "read from the target or, failing that, the unit";
    EXPECT_EQ(row.target.has_value(), c.mounted);
    // A row without a unit carries no since.
    EXPECT_EQ(row.since, c.unit_state ? "since-" + c.expected_unit_state : "");
  }
  // A unit systemd does not know is gone, whatever state it names.
  UnitInfo unknown = unit(target, ActiveState::inactive);
  // known set to false outweighs whatever state the record names.
  unknown.known = false;
  EXPECT_EQ(unit_state(&unknown), "gone");
  // A null record is accepted and reads the same as an unknown unit.
  EXPECT_EQ(unit_state(nullptr), "gone");
}

// ---- shared mounts

const std::string digest = "0123456789abcdef0123456789abcdef";
// A shared directory is the plugin's shared root followed by a 32-character hex digest.
const std::string shared_dir = "/var/lib/kubelet/plugins/csi.orvex.io/shared/" + digest;
// The kubelet target of volume in pod, the shape from which a pod and a volume are read.
std::string pod_target(const std::string& pod, const std::string& volume) {
  return "/var/lib/kubelet/pods/" + pod + "/volumes/kubernetes.io~csi/" + volume + "/mount";
}

// A node with one mount shared by two pods, a mount of one target, and a
// shared directory that nothing is bound to.
const std::vector<MountEntry> shared_table = {
    {"/var/lib/kubelet", "ext4", "/dev/sda1", "8:1"},
    {shared_dir, "fuse.orvex", "orvex", "0:52"},
    {pod_target("p1", "v"), "fuse.orvex", "orvex", "0:52"},  // bound to the shared mount
    {pod_target("p2", "w"), "fuse.orvex", "orvex", "0:52"},
    {pod_target("p2", "w"), "fuse.orvex", "orvex", "0:52"},  // stacked: once
    {pod_target("p3", "own"), "fuse.orvex", "orvex", "0:53"},
    {"/var/lib/kubelet/plugins/csi.orvex.io/shared/fedcba9876543210fedcba9876543210", "fuse.orvex", "orvex", "0:54"},
    {"/var/lib/kubelet/plugins/csi.orvex.io/shared/not-a-digest", "fuse.orvex", "orvex", "0:55"},
    {"/elsewhere/" + digest, "fuse.orvex", "orvex", "0:56"},
};

// Only mounts directly at the shared root, with a digest for a name, are shared mounts. A target
// belongs to one when it has the same device: 0:52 binds p1 and p2, the stacked p2 counts once,
// and p3 on 0:53 is its own. The digest nothing shares still yields an entry with no targets;
// not-a-digest and the digest outside the root are not shared.
TEST(SharedMounts, AreTheMountsAtSharedDirectoriesAndTheTargetsThatShareTheirDevice) {
  // The kubelet directory is given with a trailing slash here and without one in the next test,
  // and both find the same mounts.
  const auto shared = shared_mounts(shared_table, "/var/lib/kubelet/");
  ASSERT_EQ(shared.size(), 2u);
  EXPECT_EQ(shared[0].unit, "orvex-shared-" + digest);
  EXPECT_EQ(shared[0].directory, shared_dir);
  EXPECT_THAT(shared[0].targets, ElementsAre(pod_target("p1", "v"), pod_target("p2", "w")));
  EXPECT_EQ(shared[1].unit, "orvex-shared-fedcba9876543210fedcba9876543210");
  EXPECT_THAT(shared[1].targets, IsEmpty());
  // The lookup matches either a target or the directory itself and returns a pointer into the
  // vector, or null for a mount of its own.
  EXPECT_EQ(shared_mount_of(shared, pod_target("p2", "w")), &shared[0]);
  EXPECT_EQ(shared_mount_of(shared, shared_dir), &shared[0]);
  EXPECT_EQ(shared_mount_of(shared, pod_target("p3", "own")), nullptr);
  EXPECT_THAT(shared_mounts(shared_table, "/srv/kubelet"), IsEmpty()) << "another kubelet directory";

  // A mount stacked on the shared directory is the one its targets share.
  std::vector<MountEntry> restacked = shared_table;
  // The later entry for the directory, on device 0:53, is the one in effect. So p3's target now
  // shares it, and the targets on 0:52 no longer do.
  restacked.push_back({shared_dir, "fuse.orvex", "orvex", "0:53"});
  EXPECT_THAT(shared_mounts(restacked, "/var/lib/kubelet")[0].targets, ElementsAre(pod_target("p3", "own")));
}

TEST(SharedMounts, AreOneStatusRowOfTheirUnitWithTheirTargets) {
  const auto shared = shared_mounts(shared_table, "/var/lib/kubelet");
  std::map<std::string, UnitInfo> units;
  // unit() names a unit by the mounter's scheme for a path, while a shared mount's unit is named
  // by its digest, so the name is replaced.
  UnitInfo shared_unit = unit("/x", systemd::ActiveState::active);
  shared_unit.name = shared[0].unit;
  units[shared_unit.name] = shared_unit;
  units[mounter::unit_name(pod_target("p3", "own"))] = unit(pod_target("p3", "own"), systemd::ActiveState::active);
  // Given the shared mounts, orvex_mounts drops the shared directories and every target bound to
  // them, as well as the ext4 kubelet directory. That leaves three mounts.
  const auto mounts = orvex_mounts(shared_table, shared, units);
  std::vector<std::string> points;
  for (const auto& m : mounts) points.push_back(m.mount_point);
  EXPECT_THAT(points, ElementsAre(pod_target("p3", "own"), "/var/lib/kubelet/plugins/csi.orvex.io/shared/not-a-digest",
                                  "/elsewhere/" + digest))
      << "no shared directory or target";

  // Shared mounts come first, one row each, then the three other mounts: five rows. The first
  // shared directory is live and its unit is known, so it has no flags. The second's unit is
  // missing from units, so it is flagged no-unit.
  const auto rows = build_status(mounts, shared, {{shared_dir, true}}, units);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].unit, "orvex-shared-" + digest);
  EXPECT_EQ(rows[0].target, shared_dir);
  // A shared directory is not a kubelet target, so its row names no pod.
  EXPECT_EQ(rows[0].pod, std::nullopt);
  EXPECT_THAT(rows[0].shared_targets, ElementsAre(pod_target("p1", "v"), pod_target("p2", "w")));
  EXPECT_THAT(rows[0].flags, IsEmpty());
  EXPECT_EQ(rows[1].unit, "orvex-shared-fedcba9876543210fedcba9876543210");
  EXPECT_THAT(rows[1].flags, ElementsAre("no-unit")) << "a shared mount whose unit is gone";
  EXPECT_EQ(rows[2].unit, mounter::unit_name(pod_target("p3", "own")));
  EXPECT_THAT(rows[2].shared_targets, IsEmpty());
}

// A unit name is recognised with or without .service, a UID as a pod and a path as a target.
TEST(SubjectOf, TellsTargetsUnitsAndPodsApart) {
  EXPECT_EQ(subject_of(target), Subject::target);
  EXPECT_EQ(subject_of("orvex-mnt-a-0123456789abcdef"), Subject::unit);
  EXPECT_EQ(subject_of("orvex-mnt-a-0123456789abcdef.service"), Subject::unit);
  EXPECT_EQ(subject_of(uid), Subject::pod);
}

TEST(UnitsOfPod, FindsThePodsUnitsByTheirNames) {
  const std::string a = mounter::unit_name("/var/lib/kubelet/pods/" + uid + "/volumes/kubernetes.io~csi/a/mount");
  const std::string b = mounter::unit_name("/var/lib/kubelet/pods/" + uid + "/volumes/kubernetes.io~csi/b/mount");
  const std::string other = mounter::unit_name("/var/lib/kubelet/pods/p2/volumes/kubernetes.io~csi/a/mount");
  // b comes before a, and a appears twice, so the result shows that input order is kept and that
  // each name is returned once. The other pod's unit and the shared unit are left out.
  const std::vector<std::string> units = {b, other, a, a, "orvex-shared-" + std::string(32, 'a')};
  EXPECT_THAT(units_of_pod(units, uid), ElementsAre(b, a));
  EXPECT_THAT(units_of_pod(units, "7c9e6679"), IsEmpty()) << "a UID matches whole";
}

// What the driver needs is the pods directory and the shared root; on a
// node whose kubelet directory is a mount of its own, and where another
// driver stages volumes under plugins/, nothing else counts.
TEST(MissingFromDriver, ComparesOnlyTheDirectoriesTheDriverNeeds) {
  const std::vector<std::string> needed = {"/var/lib/kubelet/pods", "/var/lib/kubelet/plugins/csi.orvex.io/shared"};
  // The kubelet directory itself, another driver's global mount under plugins/, the sibling
  // pods-other and /proc all lie outside the needed directories; the rest lie in them.
  const std::vector<MountEntry> host = {
      {"/var/lib/kubelet", "ext4", "/dev/sdb1"},
      {"/var/lib/kubelet/plugins/kubernetes.io/csi/other.csi.io/abc/globalmount", "ext4", "/dev/sdc"},
      {"/var/lib/kubelet/pods", "ext4", "/dev/sdd"},
      {target, "fuse.orvex", "orvex"},
      {"/var/lib/kubelet/pods/p/volumes/kubernetes.io~csi/b c/mount", "fuse.orvex", "orvex"},
      {shared_dir, "fuse.orvex", "orvex"},
      {"/var/lib/kubelet/pods-other/x", "tmpfs", "tmpfs"},
      {"/proc", "proc", "proc"},
  };
  // The driver's own mount table in mountinfo form: ID, parent, device, root, mount point,
  // options, separator, type and source. The space in b c is written \040 and must be decoded to
  // match the host's entry.
  const std::string own =
      "1 0 8:1 / /var/lib/kubelet/pods rw - ext4 /dev/sdd rw\n"
      "2 1 0:50 / " + target + " rw - fuse.orvex orvex rw\n"
      "3 1 0:51 / /var/lib/kubelet/pods/p/volumes/kubernetes.io~csi/b\\040c/mount rw - fuse.orvex orvex rw\n";
  std::size_t compared = 0;
  // compared counts the host entries at or below a needed directory: under pods, the pods mount,
  // the target and b c; under the shared root, the shared directory. That makes 4. Only the shared
  // directory is absent from the driver's table.
  EXPECT_THAT(missing_from_driver(host, own, needed, compared), ElementsAre(shared_dir));
  EXPECT_EQ(compared, 4u);
  // A trailing slash on the needed directory changes nothing: the three entries under pods are
  // compared, and all are present.
  EXPECT_THAT(missing_from_driver(host, own, {"/var/lib/kubelet/pods/"}, compared), IsEmpty());
  EXPECT_EQ(compared, 3u);
  // A directory with nothing below it compares nothing and reports nothing, and compared is set
  // back to 0.
  EXPECT_THAT(missing_from_driver(host, own, {"/nowhere"}, compared), IsEmpty());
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
  // The NUL case builds its input with std::string(1, '\0'), since a literal taken as const char*
  // would end at the NUL.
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
  // Each column but the last is padded to its widest cell, counted in characters, plus two spaces.
  // Three é are three characters, so A is followed by four spaces; counting their six bytes would
  // give seven.
  EXPECT_EQ(table({{"A", "BB", "C"}, {"\xC3\xA9\xC3\xA9\xC3\xA9", "x", "last"}}),
            "A    BB  C\n"
            "\xC3\xA9\xC3\xA9\xC3\xA9  x   last\n");
}

// While the program runs the operator wants its PID; once it has ended, how.
TEST(MainProcess, IsThePidWhileItRunsAndHowItEndedAfter) {
  struct Case {
    pid_t pid;
    std::string exit, expected;
  };
  // A non-zero PID means running, whatever end systemd last recorded. With PID 0 the recorded end
  // is shown, or - when there is none.
  const std::vector<Case> cases = {
      {4242, "", "PID 4242, running"},
      // A restarted program: systemd still holds the last end.
      {4243, "exit status 1", "PID 4243, running"},
      {0, "exit status 2", "exit status 2"},
      {0, "", "-"},
  };
  for (const auto& c : cases) {
    const UnitInfo unit{.main_pid = c.pid, .main_exit = c.exit};
    EXPECT_EQ(main_process(unit), c.expected) << c.pid << " " << c.exit;
  }
}

// A typical kubelet target and its unit name are over 100 columns each: the
// table leaves out what POD-UID and VOLUME already say.
TEST(StatusText, FitsATerminalForKubeletTargets) {
  // Four kinds of row: a kubelet target, a path elsewhere with two flags, a unit without a mount,
  // and a shared mount with a kubelet target and another path bound to it.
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
  StatusRow shared;
  shared.unit = "orvex-shared-" + digest;
  shared.target = shared_dir;
  shared.mount = MountState::live;
  shared.unit_state = "active";
  shared.shared_targets = {pod_target(uid, "v"), "/mnt/bound"};
  const std::string text = status_text({row, elsewhere, unit_only, shared}, false);
  std::istringstream lines(text);
  std::vector<std::string> rows;
  for (std::string line; std::getline(lines, line);) rows.push_back(line);
  // The summary is read at index 8, after the header, the four rows and the shared mount's two
  // target lines.
  ASSERT_GE(rows.size(), 9u) << text;
  // A line that names a unit is as long as the name.
  for (const auto& line : rows) EXPECT_TRUE(line.size() <= 160u || line.find(" unit orvex-") != std::string::npos) << line;
  // A kubelet target is not printed in full, since its pod UID and volume have their own columns.
  // A path elsewhere is printed as it is, and a row without a target names its unit instead.
  EXPECT_TRUE(rows[1].ends_with("(kubelet's path)")) << rows[1];
  EXPECT_TRUE(rows[2].ends_with(" /mnt/data")) << rows[2];
  EXPECT_TRUE(rows[3].ends_with(" unit orvex-x-0123456789abcdef")) << rows[3];
  // A shared mount is its unit's line, its targets one each below it.
  EXPECT_TRUE(rows[4].starts_with("live  ")) << rows[4];
  EXPECT_TRUE(rows[4].ends_with(" unit orvex-shared-" + digest)) << rows[4];
  // Target lines start at column 54, under POD-UID. The UID is 36 characters plus a two-space gap,
  // so a non-kubelet path's - is followed by 37 spaces to reach the same volume column.
  EXPECT_EQ(rows[5], std::string(54, ' ') + uid + "  v                         (kubelet's path)");
  EXPECT_EQ(rows[6], std::string(54, ' ') + "-" + std::string(37, ' ') + "-                         /mnt/bound");
  // Two of the four rows carry flags: the stale one and the one without a mount.
  EXPECT_EQ(rows[8], "4 entries, 2 flagged. Run `orvex-csi-inspect why <POD-UID | TARGET | unit>` on a flagged entry.");
  // In JSON the shared targets are objects, with a null pod and volume for a path that is not a
  // kubelet target.
  EXPECT_NE(status_json({shared}).find(
                R"("flags":[],"shared_targets":[{"target":")" + pod_target(uid, "v") + R"(","pod_uid":")" + uid +
                R"(","volume":"v"},{"target":"/mnt/bound","pod_uid":null,"volume":null}]})"),
            std::string::npos)
      << status_json({shared});
}

TEST(StatusJson, IsOneObjectWithNullsForWhatIsUnknown) {
  StatusRow row;
  row.unit = "orvex-x-0123456789abcdef";
  row.unit_state = "active";
  row.flags = {"no-mount"};
  // The row's unset target, pod, volume and since are null, its unset mount reads not-mounted, and
  // the object ends with a newline.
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
  // SKIP wins over passed. Names are padded to the longest, namespace entry at 15 characters, plus
  // two, so details start at column 23 after the six-column verdict. The fix line is indented 23
  // spaces to sit under them. The detail is escaped, and because a check failed, the closing line
  // says the node is not fit.
  EXPECT_EQ(checks_text(checks, false),
            "SKIP  namespace entry  off\n"
            "FAIL  /dev/fuse        missing \\x1b[2J\n"
            "                       fix: modprobe fuse\n"
            "PASS  driver probe     ready\n"
            "\nThe node is not fit for the driver.\n");
  // JSON gives the verdict in lower case, null for an absent fix, the detail escaped as JSON, and
  // fit false.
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
  using systemd::Held;
  failed.info = UnitInfo{.name = failed.unit,
                         .known = true,
                         .state = systemd::ActiveState::failed,
                         .sub_state = "failed",
                         .result = "exit-code",
                         .main_exit = "exit status 2",
                         .since = "Thu 2026-12-17 07:00:00 UTC",
                         .limits = {{Held{.kind = Held::Kind::amount, .amount = 268435456},
                                     Held{.kind = Held::Kind::unlimited},
                                     Held{.kind = Held::Kind::amount, .amount = 500000},
                                     Held{.kind = Held::Kind::amount, .amount = 64},
                                     Held{.kind = Held::Kind::name, .name = "orvex-mounts.slice"}}},
                         .confined = true};
  failed.exposure = "4.0 OK";
  failed.journal = Journal::lines;
  failed.journal_lines = {"refused: HTTP 403", "\x1b]0;title\x07"};
  WhyUnit gone;
  gone.unit = "orvex-b-0123456789abcdef";
  gone.state = "gone";
  gone.journal_note = "the journal is not available on this node (systemd-journald is not running)";
  // Labels are padded to column 15 and the unit gets .service. An unset mount reads not-mounted.
  // Limits are unit_bounds joined by spaces, with the unlimited memory high left out and the slice
  // on its own line. Journal lines are escaped as printable does, and a blank line separates the
  // units. The gone unit has no target, so it says unknown, and its journal note replaces the
  // journal lines.
  EXPECT_EQ(why_text("x", {failed, gone}, false),
            "Unit:          orvex-a-0123456789abcdef.service\n"
            "Target:        /mnt/a\n"
            "Mount:         not-mounted\n"
            "Unit state:    failed (failed) since Thu 2026-12-17 07:00:00 UTC\n"
            "Result:        exit-code\n"
            "Main process:  exit status 2\n"
            "Limits:        MemoryMax=256M CPUQuota=50% TasksMax=64\n"
            "Slice:         orvex-mounts.slice\n"
            "Confinement:   yes, exposure 4.0 OK (systemd-analyze security)\n"
            "Journal (last 20 entries, from the mount program and systemd):\n"
            "  refused: HTTP 403\n"
            "  \\x1b]0;title\\x07\n"
            "\n"
            "Unit:          orvex-b-0123456789abcdef.service\n"
            "Target:        unknown (not in the mount table)\n"
            "Mount:         not-mounted\n"
            "Unit state:    gone: systemd does not know the unit (stopped and collected, or never started)\n"
            "Journal: the journal is not available on this node (systemd-journald is not running)\n");
  // With no units the subject is named back in a single line.
  EXPECT_EQ(why_text("pod-x", {}, false), "Nothing on this node knows pod-x: no mount, no unit, no journal.\n");
  // Machines get the bounds as systemd holds them, in numbers.
  EXPECT_NE(why_json("x", {failed}).find(
                R"("result":"exit-code","main_exit":"exit status 2","main_pid":null,)"
                R"("since":"Thu 2026-12-17 07:00:00 UTC","limits":{"memory_max":268435456,"memory_high":"infinity",)"
                R"("cpu_quota_usec_per_sec":500000,"tasks_max":64,"slice":"orvex-mounts.slice"},"confined":true,)"
                R"("exposure":"4.0 OK","journal":"lines")"),
            std::string::npos)
      << why_json("x", {failed});

  // A shared mount's unit names the other pods on it.
  WhyUnit shared;
  shared.unit = "orvex-shared-0123456789abcdef0123456789abcdef";
  shared.target = pod_target("p1", "v");
  shared.pod = KubeletTarget{"p1", "v"};
  shared.shared_with = {pod_target("p2", "w"), "/mnt/elsewhere"};
  shared.mount = MountState::live;
  shared.state = "gone";
  shared.journal = Journal::empty;
  shared.journal_note = "no journal entries for this unit";
  // A kubelet target in shared_with is shown as its pod and volume, another path as it is, and
  // each one after the first is indented to the value column.
  EXPECT_EQ(why_text("x", {shared}, false),
            "Unit:          orvex-shared-0123456789abcdef0123456789abcdef.service\n"
            "Target:        /var/lib/kubelet/pods/p1/volumes/kubernetes.io~csi/v/mount\n"
            "Pod:           p1, volume v\n"
            "Shared with:   pod p2, volume w\n"
            "               /mnt/elsewhere\n"
            "Mount:         live\n"
            "Unit state:    gone: systemd does not know the unit (stopped and collected, or never started)\n"
            "Journal: no journal entries for this unit\n");
  EXPECT_NE(why_json("x", {shared}).find(
                R"("shared_with":[{"target":"/var/lib/kubelet/pods/p2/volumes/kubernetes.io~csi/w/mount",)"
                R"("pod_uid":"p2","volume":"w"},{"target":"/mnt/elsewhere","pod_uid":null,"volume":null}],)"),
            std::string::npos)
      << why_json("x", {shared});
}

}  // namespace
}  // namespace orvex::diagnose
