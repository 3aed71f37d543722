// Publish and unpublish as a pod's life has them: prefixes, read-only
// volumes, the wait for a mount that another namespace makes, many at once,
// the longest names Kubernetes allows, the bounds of each mount's unit.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "node_in_a_box.h"

namespace orvex::e2e {
namespace {

TEST_F(NodeInABox, PublishServesAPrefixBothWaysAndUnpublishLeavesNothing) {
  // The bucket holds one object under "team/" and one outside it, so the listing at the target
  // shows whether the prefix filters what the mount serves.
  ASSERT_NO_FATAL_FAILURE(make_bucket(
      "e2e-prefix", {{"team/a/greeting.txt", "hello from the S3 API\n"}, {"outside.txt", "not under the prefix\n"}}));
  Driver& driver = start_driver("prefix");
  auto node = driver.node();
  Volume v = volume("pv-prefix", "e2e-prefix");
  // With prefix "team", the target's root is the bucket's "team/": the object
  // "team/a/greeting.txt" appears as "a/greeting.txt", and ls at the root shows only "a".
  v.context["prefix"] = "team";

  // The time covers only the gRPC call, so it is what a client waits for, not the setup around it.
  auto started = Clock::now();
  ASSERT_TRUE(succeeded(publish(*node, v)));
  const auto publish_time = Clock::now() - started;

  // Exactly one mount is expected; a count of two would mean the target was mounted twice.
  EXPECT_EQ(mounts_at(v.target), 1);
  EXPECT_EQ(box_exec({"ls", v.target}).out, "a\n") << "only what is under the prefix";
  EXPECT_EQ(read_at(v.target + "/a/greeting.txt"), "hello from the S3 API\n");
  // The file is written through the mount and then fetched through S3 under "team/a/from-pod.txt",
  // which shows that writes map back under the prefix.
  const Ran write = in_box("printf 'written at the target\\n' >\"$1\"", {v.target + "/a/from-pod.txt"});
  ASSERT_TRUE(write.ok()) << write.err;
  EXPECT_EQ(s3("get", {"e2e-prefix", "team/a/from-pod.txt"}).out, "written at the target\n");
  const std::string unit = unit_of(v.target);
  // Each publish makes one unit named after its target; the list must hold that unit and nothing
  // else.
  EXPECT_EQ(orvex_units(), std::vector<std::string>{unit + ".service"});
  // The mount program's record shows the source it was given: the bucket joined with the prefix
  // and a trailing slash, here "e2e-prefix/team/".
  EXPECT_TRUE(contains(record_of(v.target, ".rec"), "arg=e2e-prefix/team/\n")) << "source handed to the mount program";

  started = Clock::now();
  ASSERT_TRUE(succeeded(unpublish(*node, v)));
  const auto unpublish_time = Clock::now() - started;

  // After unpublish, the unit, the mount and the target directory must all be gone.
  EXPECT_EQ(orvex_units(), std::vector<std::string>{});
  EXPECT_EQ(mounts_at(v.target), 0);
  EXPECT_FALSE(exists(v.target)) << "target directory left behind";
  std::cout << "[   TIME   ] one publish " << millis(publish_time) << " ms, one unpublish " << millis(unpublish_time)
            << " ms (as the client saw them)\n";
}

TEST_F(NodeInABox, ReadOnlyPublishesRefuseWrites) {
  ASSERT_NO_FATAL_FAILURE(make_bucket("e2e-readonly", {{"notes.txt", "read me\n"}}));
  Driver& driver = start_driver("readonly");
  auto node = driver.node();
  // A volume can ask for read-only in two ways, a context attribute or a reader-only access mode,
  // and both must give the same refusal.
  Volume by_attribute = volume("pv-ro-attribute", "e2e-readonly");
  by_attribute.context["readOnly"] = "true";
  Volume by_mode = volume("pv-ro-mode", "e2e-readonly");
  by_mode.mode = v1::VolumeCapability::AccessMode::SINGLE_NODE_READER_ONLY;

  for (const Volume* v : {&by_attribute, &by_mode}) {
    // Failures inside the loop are tagged with the volume id, so it is clear which way of asking
    // failed.
    SCOPED_TRACE(v->id);
    ASSERT_TRUE(succeeded(publish(*node, *v)));
    EXPECT_EQ(read_at(v->target + "/notes.txt"), "read me\n");
    const Ran write = in_box("echo x >\"$1\"", {v->target + "/new.txt"});
    EXPECT_NE(write.status, 0);
    // The error must be the read-only one, not some other write failure such as a missing
    // directory.
    EXPECT_TRUE(contains(write.err, "Read-only file system")) << write.err;
    EXPECT_TRUE(succeeded(unpublish(*node, *v)));
  }
  // The bucket still lists only notes.txt, so no refused write reached S3.
  EXPECT_EQ(s3("ls", {"e2e-readonly"}).out, "notes.txt\n");
}

// The FUSE mount is made by a unit of the box's systemd, in the box's mount
// namespace, and reaches the driver's own namespace only by propagation: the
// driver's wait must be woken by that.
TEST_F(NodeInABox, APropagatedMountWakesTheWait) {
  ASSERT_NO_FATAL_FAILURE(make_bucket("e2e-wake", {{"file.txt", "woken\n"}}));
  Driver& driver = start_driver("wake");
  auto node = driver.node();
  const Volume v = volume("pv-wake", "e2e-wake");

  ASSERT_TRUE(succeeded(publish(*node, v)));

  const std::string out = driver.out();
  // If this line is missing, the mount was already in the table at the first check, and the test
  // would prove nothing about being woken.
  const auto waiting = out.find("mount not in the table yet; waiting for the table to change target=" + v.target);
  ASSERT_NE(waiting, std::string::npos) << "the mount was there at the first check; nothing was waited for";
  // The search starts at the waiting line, so the ready line must come after it.
  EXPECT_NE(out.find("mount is ready target=" + v.target, waiting), std::string::npos);
  EXPECT_EQ(read_at(v.target + "/file.txt"), "woken\n");
  EXPECT_TRUE(succeeded(unpublish(*node, v)));
}

TEST_F(NodeInABox, TwentyConcurrentPublishesAllMountAndAllUnmount) {
  ASSERT_NO_FATAL_FAILURE(make_bucket("e2e-many", {{"shared.txt", "one bucket, many targets\n"}}));
  Driver& driver = start_driver("many");
  auto node = driver.node();
  std::vector<Volume> volumes;
  for (int i = 0; i < 20; ++i) volumes.push_back(volume("pv-many-" + std::to_string(i), "e2e-many"));

  std::vector<std::future<grpc::Status>> published;
  for (const Volume& v : volumes)
    published.push_back(std::async(std::launch::async, [&node, vp = &v] { return publish(*node, *vp); }));
  // Replies are collected in order, and each failure names its volume.
  for (std::size_t i = 0; i < volumes.size(); ++i) EXPECT_TRUE(succeeded(published[i].get())) << volumes[i].id;

  std::vector<std::string> files;
  for (const Volume& v : volumes) files.push_back(v.target + "/shared.txt");
  // One shell run reads all twenty files. "for f;" loops over the arguments, and a file that
  // cannot be read prints a line of its own, so the output no longer matches.
  const Ran read = in_box(R"(for f; do cat "$f" || echo "unreadable: $f"; done)", files);
  std::string expected;
  // The expected text is twenty copies of the object.
  for (std::size_t i = 0; i < volumes.size(); ++i) expected += "one bucket, many targets\n";
  EXPECT_EQ(read.out, expected) << read.err;
  // There must be one unit per volume, twenty in all.
  EXPECT_EQ(orvex_units().size(), volumes.size());

  std::vector<std::future<grpc::Status>> unpublished;
  for (const Volume& v : volumes) {
    unpublished.push_back(std::async(std::launch::async, [&node, vp = &v] { return unpublish(*node, *vp); }));
  }
  for (std::size_t i = 0; i < volumes.size(); ++i) EXPECT_TRUE(succeeded(unpublished[i].get())) << volumes[i].id;
  EXPECT_EQ(orvex_units(), std::vector<std::string>{});
  for (const Volume& v : volumes) {
    EXPECT_EQ(mounts_at(v.target), 0) << v.id;
    EXPECT_FALSE(exists(v.target)) << v.id;
  }
}

// Kubernetes names may have 253 characters, and a PersistentVolume's name is
// a directory of the target path the kubelet hands over; systemd accepts unit
// names of at most 255 characters, and journald keeps the output of those up
// to 254.
TEST_F(NodeInABox, AVolumeWithTheLongestNameKubernetesAllowsIsPublished) {
  ASSERT_NO_FATAL_FAILURE(make_bucket("e2e-long-name", {{"file.txt", "long names too\n"}}));
  Driver& driver = start_driver("long-name");
  auto node = driver.node();
  // "pv-" plus 250 characters makes 253, the longest name from the comment above.
  const std::string pv_name = "pv-" + std::string(250, 'x');
  Volume v = volume("pv-long-name", "e2e-long-name");
  // The path follows the kubelet's layout, with the long name as one directory of it.
  v.target = kubelet + "/pods/7c9e6679-7425-40de-944b-e07fc1f90ae7/volumes/kubernetes.io~csi/" + pv_name + "/mount";

  ASSERT_TRUE(succeeded(publish(*node, v)));
  EXPECT_EQ(read_at(v.target + "/file.txt"), "long names too\n");
  const std::string unit = unit_of(v.target);
  // ".service" adds 8 characters, so the full unit name is 254 characters: within systemd's 255
  // and at journald's bound.
  EXPECT_EQ(unit.size() + 8, 254u);
  // Finding the mount program's line in the unit's journal shows that journald kept output for a
  // name this long.
  EXPECT_TRUE(contains(box_exec({"journalctl", "-u", unit + ".service", "-o", "cat", "--no-pager"}).out,
                       "serving bucket e2e-long-name"))
      << "the unit's journal is empty";
  EXPECT_TRUE(succeeded(unpublish(*node, v)));
  EXPECT_EQ(orvex_units(), std::vector<std::string>{});
  EXPECT_FALSE(exists(v.target));
}

// What systemd was told about a unit's bounds and slice, as systemctl shows
// it.
std::map<std::string, std::string> bounds_of(const std::string& unit) {
  // With -p, systemctl prints one "Name=value" line for each property asked for.
  const Ran shown = box_exec({"systemctl", "show", "-p",
                              "MemoryMax,MemoryHigh,CPUQuotaPerSecUSec,TasksMax,Slice,ControlGroup", unit + ".service"});
  std::map<std::string, std::string> bounds;
  std::istringstream lines(shown.out);
  for (std::string line; std::getline(lines, line);) {
    // The line is split at the first '=', so a value that holds '=' stays whole. Lines without '='
    // are skipped.
    const auto eq = line.find('=');
    if (eq != std::string::npos) bounds[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return bounds;
}

// The operator's bounds reach every mount's unit, and a PersistentVolume's
// own replace them one by one, each in the form systemd took it.
TEST_F(NodeInABox, TheOperatorsBoundsAndAVolumesOwnReachItsUnit) {
  ASSERT_NO_FATAL_FAILURE(make_bucket("e2e-bounds", {{"file.txt", "bounded\n"}}));
  // These flags set the operator's bounds, which apply to every unit the driver starts.
  Driver& driver = start_driver("bounds", {"--memory-max", "512M", "--memory-high", "384M", "--cpu-quota", "150%",
                                           "--tasks-max", "256", "--slice", "e2e-orvex.slice"});
  auto node = driver.node();
  const Volume operators = volume("pv-bounds-operator", "e2e-bounds");
  Volume own = volume("pv-bounds-own", "e2e-bounds");
  // Each context key replaces one operator bound. No slice is given, so the operator's slice
  // stays.
  own.context.insert({{"memoryMax", "256M"}, {"memoryHigh", "infinity"}, {"cpuQuota", "50%"}, {"tasksMax", "64"}});

  ASSERT_TRUE(succeeded(publish(*node, operators)));
  ASSERT_TRUE(succeeded(publish(*node, own)));
  EXPECT_EQ(read_at(operators.target + "/file.txt"), "bounded\n");
  EXPECT_EQ(read_at(own.target + "/file.txt"), "bounded\n");

  const std::string unit = unit_of(operators.target);
  const std::string own_unit = unit_of(own.target);
  // Each '-' of a slice's name nests it: e2e-orvex.slice lies in e2e.slice.
  using Bounds = std::map<std::string, std::string>;
  // systemd shows memory in bytes, so 512M is 536870912 and 384M is 402653184, and a 150% quota as
  // 1.5s of CPU per second.
  EXPECT_EQ(bounds_of(unit), (Bounds{{"MemoryMax", "536870912"},
                                     {"MemoryHigh", "402653184"},
                                     {"CPUQuotaPerSecUSec", "1.500000s"},
                                     {"TasksMax", "256"},
                                     {"Slice", "e2e-orvex.slice"},
                                     {"ControlGroup", "/e2e.slice/e2e-orvex.slice/" + unit + ".service"}}));
  // 256M is 268435456 and 50% is 500ms. "infinity" passes through unchanged, and the slice and its
  // cgroup come from the operator.
  EXPECT_EQ(bounds_of(own_unit), (Bounds{{"MemoryMax", "268435456"},
                                         {"MemoryHigh", "infinity"},
                                         {"CPUQuotaPerSecUSec", "500ms"},
                                         {"TasksMax", "64"},
                                         {"Slice", "e2e-orvex.slice"},
                                         {"ControlGroup", "/e2e.slice/e2e-orvex.slice/" + own_unit + ".service"}}));
  // The unit file systemd wrote holds each as its own directive.
  const Ran file = box_exec({"cat", "/run/systemd/transient/" + own_unit + ".service"});
  // The newline on each side anchors a whole directive, so "TasksMax=64" cannot match
  // "TasksMax=640". CPUQuota stays in the percent form it was given in.
  for (const char* line : {"\nMemoryMax=268435456\n", "\nMemoryHigh=infinity\n", "\nCPUQuota=50%\n",
                           "\nTasksMax=64\n", "\nSlice=e2e-orvex.slice\n"}) {
    EXPECT_TRUE(contains(file.out, line)) << line << " in\n" << file.out;
  }

  // Unpublishing both volumes must remove both units.
  EXPECT_TRUE(succeeded(unpublish(*node, operators)));
  EXPECT_TRUE(succeeded(unpublish(*node, own)));
  EXPECT_EQ(orvex_units(), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvex::e2e
