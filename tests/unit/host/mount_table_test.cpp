/*
 * Tests the mountinfo readers in host/mount_table.h. is_mounted and for_each_mount_point are
 * checked on how the fifth field is split out, unescaped and compared. parse_mountinfo is checked
 * on finding the fields around the separator, and mount_device and mount_devices on choosing the
 * device of the last mount at a path. Most cases are small tables written inline. A seeded random
 * test holds is_mounted to the list of points that for_each_mount_point reports, and that list is
 * itself pinned by the literal cases.
 */
#include "host/mount_table.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace orvex::host {
namespace {

// One row of the is_mounted table: a label printed on failure, the mountinfo text, the path asked
// about, and the expected answer.
struct Case {
  const char* why;
  std::string table;
  std::string target;
  bool mounted;
};

TEST(IsMounted, MatchesTheDecodedMountPointExactly) {
  const std::string line = "40 30 0:50 /src /data/t rw - tmpfs tmpfs rw\n";
  // The mount point is the fifth space-separated field, compared byte for byte after decoding.
  // Only a backslash followed by three octal digits of at most 377 is decoded, so "\04" at the end
  // of a field, "\400" and "\08x" stay literal. A double space yields an empty field, which shifts
  // the fields so that the fifth is "/".
  const std::vector<Case> cases = {
      {"empty table", "", "/data/t", false},
      {"mount point", line, "/data/t", true},
      {"root field is not the mount point", line, "/src", false},
      {"no trailing-slash normalisation", line, "/data/t/", false},
      {"prefix is not a match", line, "/data", false},
      {"last line without newline", "1 2 0:1 / /a rw\n40 30 0:50 / /data/t rw", "/data/t", true},
      {"space escape", "1 2 0:1 / /k/pv\\040a/mount rw\n", "/k/pv a/mount", true},
      {"escaped form itself does not match", "1 2 0:1 / /k/pv\\040a/mount rw\n", "/k/pv\\040a/mount", false},
      {"backslash escape", "1 2 0:1 / /a\\134b rw\n", "/a\\b", true},
      {"tab escape", "1 2 0:1 / /a\\011b rw\n", "/a\tb", true},
      {"newline escape", "1 2 0:1 / /a\\012b rw\n", "/a\nb", true},
      {"backslash with two digits at the end stays", "1 2 0:1 / /a\\04 rw\n", "/a\\04", true},
      {"value above 255 stays", "1 2 0:1 / /a\\400 rw\n", "/a\\400", true},
      {"non-octal digit stays", "1 2 0:1 / /a\\08x rw\n", "/a\\08x", true},
      {"highest escape", "1 2 0:1 / /a\\377 rw\n", "/a\xFF", true},
      {"four fields are skipped", "1 2 0:1 /data/t\n", "/data/t", false},
      {"double space makes an empty field", "1 2 0:1  / /data/t rw\n", "/data/t", false},
      {"non-ASCII mount point", "1 2 0:1 / /mnt/\xC3\xA9t\xC3\xA9 rw\n", "/mnt/\xC3\xA9t\xC3\xA9", true},
      {"bytes that are not UTF-8 elsewhere do not matter", "1 2 0:1 / /bad\xFF\xFE rw\n3 2 0:2 / /data/t rw\n",
       "/data/t", true},
      {"target that is not UTF-8", "1 2 0:1 / /bad\xFF rw\n", "/bad\xFF", true},
      {"stacked mounts", line + line, "/data/t", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_mounted(c.table, c.target), c.mounted) << c.why;
    // The scan that serves many targets at once agrees on every table.
    bool seen = false;
    // Collects every decoded point and matches it the plain way, so the bulk scan and the single
    // lookup must give the same answer.
    for_each_mount_point(c.table, [&](std::string_view point) { seen = seen || point == c.target; });
    EXPECT_EQ(seen, c.mounted) << c.why;
  }
}

// Random tables over the bytes that matter (spaces, newlines, tabs,
// backslashes, octal digits), long enough for the wide search, with targets
// taken from their own mount points or made up: the answer must always be the
// one a plain reading of every mount point gives.
TEST(IsMounted, AgreesWithAPlainReadingOnRandomTables) {
  // A fixed seed makes every failing table reproducible from the printed output.
  std::mt19937 random(11);
  // Space and backslash appear twice, so they come up more often than the other characters.
  const std::string alphabet = "/ab  \n\\\\0143747\t";
  const auto text = [&](std::size_t size) {
    std::string out;
    for (std::size_t i = 0; i < size; ++i) out += alphabet[random() % alphabet.size()];
    return out;
  };
  const std::vector<std::string> kernel_forms = {"\\040", "\\011", "\\012", "\\134"};
  int matches = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string table;
    const int lines = 1 + static_cast<int>(random() % 6);
    for (int l = 0; l < lines; ++l) {
      table += "1 2 0:1 / /";
      // Mostly the kernel's own escapes, sometimes anything.
      for (int piece = static_cast<int>(random() % 6); piece > 0; --piece) {
        table += random() % 3 == 0 ? kernel_forms[random() % 4] : text(1 + random() % 4);
      }
      // One line in four ends in random text instead of the usual tail, which can merge, split or
      // drop fields.
      table += random() % 4 == 0 ? text(random() % 30) : " rw - tmpfs tmpfs rw,relatime";
      // Every line but the last ends in a newline; the last gets one only half the time.
      if (l + 1 < lines || random() % 2 == 0) table += '\n';
    }
    std::vector<std::string> points;
    for_each_mount_point(table, [&](std::string_view point) { points.emplace_back(point); });
    // Half the time the target is a known point, so there are enough hits. Otherwise it is made-up
    // text, which can still match by chance.
    const std::string target = !points.empty() && random() % 2 == 0 ? points[random() % points.size()] : text(1 + random() % 8);
    const bool expected = std::find(points.begin(), points.end(), target) != points.end();
    matches += expected;
    ASSERT_EQ(is_mounted(table, target), expected) << "table:\n" << table << "\ntarget: " << target;
  }
  // Of the 20000 rounds, more than 5000 must be hits, so both answers are exercised.
  EXPECT_GT(matches, 5000);
}

// MountEntry holds the decoded mount point, the filesystem type, the decoded source and the
// major:minor text, in that order.
TEST(ParseMountinfo, ReadsEachLineWithEveryFieldUpToTheSource) {
  struct Line {
    const char* why;
    std::string line;
    std::optional<MountEntry> entry;
  };
  // "a b c d e - g h i" has only five fields before "-", so it is rejected even though enough
  // fields follow. In the line "39 …", the "-" in the mount-point position is read as a path, not
  // as the separator.
  const std::vector<Line> lines = {
      {"one optional field, an escaped space", "36 35 98:0 / /mnt/a\\040b rw,noatime master:1 - fuse.orvex orvex rw",
       MountEntry{"/mnt/a b", "fuse.orvex", "orvex", "98:0"}},
      {"two optional fields, escaped backslash and tab",
       "37 35 98:0 / /t\\134x\\011y rw shared:2 master:3 - fuse.s3fs s3fs rw,user_id=0",
       MountEntry{"/t\\x\ty", "fuse.s3fs", "s3fs", "98:0"}},
      {"no optional field, an escaped source", "38 35 98:0 /src /data/t rw - tmpfs tmp\\040fs rw",
       MountEntry{"/data/t", "tmpfs", "tmp fs", "98:0"}},
      {"no super options", "a b c d e f - g h", MountEntry{"e", "g", "h", "c"}},
      {"a mount point that reads as the separator", "39 35 0:1 / - rw - tmpfs tmpfs rw",
       MountEntry{"-", "tmpfs", "tmpfs", "0:1"}},
      {"backslashes that start no valid escape stay", "41 35 98:0 / /bad\\400\\08x\\13 rw - ext4 /dev/sda1 rw",
       MountEntry{"/bad\\400\\08x\\13", "ext4", "/dev/sda1", "98:0"}},
      {"no separator", "42 35 98:0 / /no-separator rw fuse s3fs rw", std::nullopt},
      {"an empty line", "", std::nullopt},
      {"no type after the separator", "43 35 98:0 / /short rw -", std::nullopt},
      {"no source after the type", "a b c d e f - g", std::nullopt},
      {"too few fields before the separator", "a b c d e - g h i", std::nullopt},
  };
  std::string table;
  std::vector<MountEntry> expected;
  for (const Line& l : lines) {
    const auto entries = parse_mountinfo(l.line);
    EXPECT_EQ(entries, l.entry ? std::vector<MountEntry>{*l.entry} : std::vector<MountEntry>{}) << l.why;
    // The driver's own lookup decodes the same mount point.
    table += l.line + "\n";
    if (!l.entry) continue;
    EXPECT_TRUE(is_mounted(l.line, l.entry->mount_point)) << l.why;
    expected.push_back(*l.entry);
  }
  // Drops the last newline, so the joined table also covers a final line without one. Rejected
  // lines are skipped without affecting their neighbours.
  table.pop_back();  // the last line without its newline
  EXPECT_EQ(parse_mountinfo(table), expected) << "the lines as one table, in order";
}

TEST(MountDevice, ReadsTheDeviceOfTheMountOnTopAtExactlyThatPath) {
  const std::string table =
      "20 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "40 20 0:50 / /k/shared/d rw - fuse.orvex orvex rw\n"
      "41 20 0:50 / /k/pods/a\\040b/mount rw - fuse.orvex orvex rw\n"
      "42 20 0:51 / /k/stacked rw - tmpfs tmpfs rw\n"
      "43 20 259:65536 / /k/stacked rw - tmpfs tmpfs rw\n"
      "44 20 x:1 / /k/odd rw - tmpfs tmpfs rw\n"
      "45 20 1: / /k/odd rw - tmpfs tmpfs rw\n"
      "46 20 :1 / /k/odd rw - tmpfs tmpfs rw\n"
      "47 20 0:52 /\n";
  // A parent directory, a trailing slash, the still-escaped spelling and the empty string all give
  // no device; the answer comes only from the exact decoded path.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"/", makedev(8, 1)},
      {"/k/shared/d", makedev(0, 50)},
      {"/k/pods/a b/mount", makedev(0, 50)},  // a bind mount of the one above
      {"/k/stacked", makedev(259, 65536)},    // the mount on top
      {"/k/odd", std::nullopt},               // no device the kernel would write
      {"/k/shared", std::nullopt},
      {"/k/shared/d/", std::nullopt},
      {"/k/pods/a\\040b/mount", std::nullopt},
      {"", std::nullopt},
  };
  std::vector<std::string> targets;
  std::vector<std::optional<std::uint64_t>> devices;
  for (const auto& [target, device] : cases) {
    EXPECT_EQ(mount_device(table, target), device) << target;
    targets.push_back(target);
    devices.push_back(device);
  }
  // All at once, a target asked twice included.
  targets.push_back("/k/stacked");
  devices.push_back(makedev(259, 65536));
  EXPECT_EQ(mount_devices(table, targets), devices);
}

}  // namespace
}  // namespace orvex::host
