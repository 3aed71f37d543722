// Mounts that fail: a mount program refused by the endpoint, or killed over
// its memory limit, is answered as soon as it ends, and a dead or hung mount
// is replaced or unpublished.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "node_in_a_box.h"

namespace orvex::e2e {
namespace {

TEST_F(NodeInABox, AStaleMountIsMountedAgainOrUnpublished) {
  ASSERT_NO_FATAL_FAILURE(make_bucket("e2e-stale", {{"file.txt", "back again\n"}}));
  Driver& driver = start_driver("stale");
  auto node = driver.node();
  const Volume v = volume("pv-stale", "e2e-stale");
  ASSERT_TRUE(succeeded(publish(*node, v)));
  ASSERT_NO_FATAL_FAILURE(kill_mount_program(v.target));

  ASSERT_TRUE(succeeded(publish(*node, v)));
  EXPECT_TRUE(contains(driver.out(), "stale mount present; detaching before remount"));
  EXPECT_EQ(mounts_at(v.target), 1) << "the dead mount must be gone, not covered";
  EXPECT_EQ(read_at(v.target + "/file.txt"), "back again\n");

  // As when the pod goes away while its mount is dead: no unit left to stop.
  ASSERT_NO_FATAL_FAILURE(kill_mount_program(v.target));
  EXPECT_TRUE(succeeded(unpublish(*node, v)));
  EXPECT_EQ(orvex_units(), std::vector<std::string>{});
  EXPECT_EQ(mounts_at(v.target), 0);
  EXPECT_FALSE(exists(v.target));
}

TEST_F(NodeInABox, WrongCredentialsEndInDeadlineExceededWithTheJournalHint) {
  ASSERT_NO_FATAL_FAILURE(make_bucket("e2e-wrong-key", {{"file.txt", "unreachable\n"}}));
  Driver& driver = start_driver("wrong-key");
  auto node = driver.node();
  Volume v = volume("pv-wrong-key", "e2e-wrong-key");
  v.secrets["secretAccessKey"] = "not-the-secret-key";

  const auto started = Clock::now();
  const grpc::Status status = publish(*node, v);
  const auto elapsed = Clock::now() - started;
  const auto answered = std::filesystem::file_time_type::clock::now();

  // The answer of the 15 s limit, given once the mount program has ended.
  const std::string unit = unit_of(v.target);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << describe(status);
  EXPECT_EQ(status.error_message(), "mount " + unit + " did not become ready within 15s; inspect `journalctl -u " +
                                        unit + ".service` on the node");
  EXPECT_TRUE(contains(driver.out(), "mount program ended before its mount appeared; not waiting any longer target=" +
                                         v.target + " unit=" + unit))
      << driver.out();
  EXPECT_TRUE(contains(record_of(v.target, ".log"), "SignatureDoesNotMatch")) << "refused for another reason";
  EXPECT_EQ(orvex_units(), std::vector<std::string>{});
  EXPECT_EQ(mounts_at(v.target), 0);
  // The stand-in's last words are its refusal, just before it exits.
  std::error_code ignored;
  const auto last_words = std::filesystem::last_write_time(record_base(v.target) + ".log", ignored);
  std::cout << "[   NOTE   ] the driver answered " << millis(elapsed) << " ms after the publish began, "
            << std::chrono::duration_cast<std::chrono::milliseconds>(answered - last_words).count()
            << " ms after the mount program's last output\n";
}

// The kernel's FUSE connection number of the mount at `target`: the minor
// device number in the box's mount table.
std::string fuse_connection(const std::string& target) {
  const Ran table = box_exec({"cat", "/proc/self/mountinfo"});
  std::istringstream lines(table.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    if (point == target) return device.substr(device.find(':') + 1);
  }
  return {};
}

TEST_F(NodeInABox, AHungMountAbortedUnderTheProbeIsReplaced) {
  ASSERT_NO_FATAL_FAILURE(make_bucket("e2e-hung", {{"file.txt", "replaced\n"}}));
  Driver& driver = start_driver("hung");
  auto node = driver.node();
  const Volume v = volume("pv-hung", "e2e-hung");
  ASSERT_TRUE(succeeded(publish(*node, v)));
  const std::string unit = unit_of(v.target);
  const std::string pid = trim(box_exec({"systemctl", "show", "-p", "MainPID", "--value", unit + ".service"}).out);
  const std::string connection = fuse_connection(v.target);
  ASSERT_FALSE(connection.empty());

  // A hung daemon: the re-publish's liveness probe waits on it...
  ASSERT_TRUE(box_exec({"kill", "-STOP", pid}).ok());
  auto republished = std::async(std::launch::async, [&node, &v] { return publish(*node, v); });
  std::this_thread::sleep_for(2s);
  // ...until the operator aborts the connection, as one ends a hung mount.
  const Ran aborted = run({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                           "d=$(mktemp -d) && mount -t fusectl fusectl \"$d\" && echo 1 >\"$d/$1/abort\"", "sh",
                           connection});
  ASSERT_TRUE(aborted.ok()) << aborted.err;
  const grpc::Status status = republished.get();
  EXPECT_TRUE(succeeded(status));
  EXPECT_TRUE(contains(driver.out(), "stale mount present; detaching before remount")) << driver.out();
  EXPECT_EQ(mounts_at(v.target), 1);
  EXPECT_EQ(read_at(v.target + "/file.txt"), "replaced\n");
  EXPECT_NE(trim(box_exec({"systemctl", "show", "-p", "MainPID", "--value", unit + ".service"}).out), pid);
  EXPECT_TRUE(succeeded(unpublish(*node, v)));
  EXPECT_EQ(orvex_units(), std::vector<std::string>{});
}

// A variable of the box's service manager, and so of every unit started
// while it is set.
class ManagerVariable {
 public:
  ManagerVariable(std::string name, const std::string& value) : name_(std::move(name)) {
    set_ = box_exec({"systemctl", "set-environment", name_ + "=" + value}).ok();
  }
  ~ManagerVariable() { box_exec({"systemctl", "unset-environment", name_}); }
  ManagerVariable(const ManagerVariable&) = delete;
  ManagerVariable& operator=(const ManagerVariable&) = delete;
  bool set() const { return set_; }

 private:
  std::string name_;
  bool set_ = false;
};

std::string main_pid(const std::string& unit) {
  return trim(box_exec({"systemctl", "show", "-p", "MainPID", "--value", unit + ".service"}).out);
}

// A mount program that outgrows its unit's memory limit is killed by the
// kernel, its publish is answered as soon as it ends, and the node's other
// mounts go on. Only where the box's systemd has the memory controller: on a
// cgroup v1 machine whose v2 hierarchy has none, systemd takes and shows the
// limit (TheOperatorsBoundsAndAVolumesOwnReachItsUnit) but cannot enforce it.
TEST_F(NodeInABox, AMountProgramOverItsMemoryLimitIsKilledAndAnsweredAtOnce) {
  const std::string controllers = trim(box_exec({"cat", "/sys/fs/cgroup/cgroup.controllers"}).out);
  if (!contains(" " + controllers + " ", " memory ")) {
    GTEST_SKIP() << "the box's systemd cannot enforce a memory limit here: its cgroup controllers are \""
                 << controllers << "\", without memory";
  }
  ASSERT_NO_FATAL_FAILURE(make_bucket("e2e-oom", {{"file.txt", "still here\n"}}));
  Driver& driver = start_driver("oom");
  auto node = driver.node();
  const Volume calm = volume("pv-oom-calm", "e2e-oom");
  ASSERT_TRUE(succeeded(publish(*node, calm)));
  const std::string calm_unit = unit_of(calm.target);
  const std::string calm_pid = main_pid(calm_unit);

  Volume greedy = volume("pv-oom-greedy", "e2e-oom");
  greedy.context["memoryMax"] = "32M";
  grpc::Status status;
  Clock::duration elapsed{};
  {
    // The stand-in holds 256 MiB before it mounts.
    const ManagerVariable hog("ORVEX_STANDIN_ALLOCATE_MIB", "256");
    ASSERT_TRUE(hog.set());
    const auto started = Clock::now();
    status = publish(*node, greedy);
    elapsed = Clock::now() - started;
  }
  const std::string unit = unit_of(greedy.target);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << describe(status);
  EXPECT_TRUE(status.error_message().starts_with(
      "mount " + unit + " failed: the mount program ended before the mount appeared"))
      << status.error_message();
  EXPECT_LT(elapsed, 10s) << "the driver waited for its limit, not for the program's end";
  const std::string log = record_of(greedy.target, ".log");
  EXPECT_TRUE(contains(log, "holding 256 MiB before mounting")) << log;
  EXPECT_FALSE(contains(log, "no memory limit stopped it")) << log;
  // systemd's own word, on the box's console.
  EXPECT_TRUE(contains(read_file(box_dir + "/console.log"),
                       unit + ".service: A process of this unit has been killed by the OOM killer."));
  EXPECT_EQ(mounts_at(greedy.target), 0);

  EXPECT_EQ(main_pid(calm_unit), calm_pid) << "another mount's program was touched";
  EXPECT_EQ(read_at(calm.target + "/file.txt"), "still here\n");
  EXPECT_EQ(orvex_units(), std::vector<std::string>{calm_unit + ".service"});
  EXPECT_TRUE(succeeded(unpublish(*node, calm)));
  EXPECT_TRUE(succeeded(unpublish(*node, greedy)));
  std::cout << "[   NOTE   ] the driver answered " << millis(elapsed)
            << " ms after the publish began, the mount program killed over its memory limit\n";
}

}  // namespace
}  // namespace orvex::e2e
