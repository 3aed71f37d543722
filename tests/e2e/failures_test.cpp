// Mounts that fail: a mount program refused by the endpoint, or killed over
// its memory limit, is answered as soon as it ends, and a dead or hung mount
// is replaced or unpublished.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <regex>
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
  const std::string metrics = scrape_metrics(driver);
  EXPECT_TRUE(contains(metrics, "\norvex_csi_mounts_replaced_total{cause=\"dead\"} 1\n")) << metrics;
  EXPECT_TRUE(contains(metrics, "\norvex_csi_mount_ready_seconds_count 2\n")) << metrics;

  // As when the pod goes away while its mount is dead: no unit left to stop.
  ASSERT_NO_FATAL_FAILURE(kill_mount_program(v.target));
  EXPECT_TRUE(succeeded(unpublish(*node, v)));
  EXPECT_EQ(orvex_units(), std::vector<std::string>{});
  EXPECT_EQ(mounts_at(v.target), 0);
  EXPECT_FALSE(exists(v.target));
}

TEST_F(NodeInABox, WrongCredentialsEndInDeadlineExceededWithTheProgramsOwnWords) {
  ASSERT_NO_FATAL_FAILURE(make_bucket("e2e-wrong-key", {{"file.txt", "unreachable\n"}}));
  Driver& driver = start_driver("wrong-key");
  auto node = driver.node();
  Volume v = volume("pv-wrong-key", "e2e-wrong-key");
  v.secrets["secretAccessKey"] = "not-the-secret-key";

  const auto started = Clock::now();
  const grpc::Status status = publish(*node, v);
  const auto elapsed = Clock::now() - started;
  const auto answered = std::filesystem::file_time_type::clock::now();

  // Answered once the mount program has ended, with how it ended and its
  // own last line from the journal.
  const std::string unit = unit_of(v.target);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << describe(status);
  EXPECT_EQ(status.error_message(),
            "mount " + unit + " failed: the mount program ended before the mount appeared (exit status 2); it wrote: " +
                "\"orvex-standin: bucket e2e-wrong-key at " + endpoint_url +
                " refused: HTTP 403 SignatureDoesNotMatch\"; inspect `journalctl -u " + unit + ".service` on the node")
      << describe(status);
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

  // Counted as what it was: a program that ended, not a timeout.
  const std::string metrics = scrape_metrics(driver);
  EXPECT_TRUE(contains(metrics, "\norvex_csi_mount_failures_total{reason=\"program_ended\"} 1\n")) << metrics;
  EXPECT_TRUE(contains(metrics, "\norvex_csi_mount_failures_total{reason=\"timed_out\"} 0\n")) << metrics;
  EXPECT_TRUE(contains(metrics, "\norvex_csi_mount_ready_seconds_count 0\n")) << metrics;
  EXPECT_FALSE(contains(metrics, "not-the-secret-key"));
}

TEST_F(NodeInABox, AProgramThatPrintsItsSecretsNeverPutsThemInTheErrorText) {
  ASSERT_NO_FATAL_FAILURE(make_bucket("e2e-echo-secret", {{"file.txt", "unreachable\n"}}));
  Driver& driver = start_driver("echo-secret");
  auto node = driver.node();
  Volume v = volume("pv-echo-secret", "e2e-echo-secret");
  const std::string secret = "wrong-secret-the-program-echoes";
  secret_values = {secret};
  v.secrets["secretAccessKey"] = secret;

  const grpc::Status status = publish(*node, v);

  EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << describe(status);
  ASSERT_TRUE(contains(record_of(v.target, ".log"), secret)) << "the stand-in did not print the secret";
  EXPECT_FALSE(contains(status.error_message(), secret)) << describe(status);
  EXPECT_TRUE(contains(status.error_message(), " and secret [redacted]\"")) << describe(status);
  EXPECT_TRUE(contains(status.error_message(), "refused: HTTP 403 SignatureDoesNotMatch")) << describe(status);
  EXPECT_FALSE(contains(driver.out(), secret));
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
  // ...(its stat is a request the connection holds)...
  const Ran waiting = run({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                           "d=$(mktemp -d) && mount -t fusectl fusectl \"$d\" && "
                           "until [ \"$(cat \"$d/$1/waiting\")\" -gt 0 ]; do sleep 0.05; done",
                           "sh", connection});
  ASSERT_TRUE(waiting.ok()) << waiting.err;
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


// The main process of the unit that serves `target`, by its PID in the box.
std::string program_at(const std::string& target) {
  return trim(box_exec({"systemctl", "show", "-p", "MainPID", "--value", unit_of(target) + ".service"}).out);
}

bool alive_in_box(const std::string& pid) { return box_exec({"kill", "-0", pid}).ok(); }

TEST_F(NodeInABox, AKilledOrStoppedMountProgramIsReplacedWhenTheKubeletPublishesAgain) {
  ASSERT_NO_FATAL_FAILURE(make_bucket("e2e-heal", {{"file.txt", "healed\n"}}));
  Driver& driver = start_driver("heal", {"--probe-timeout", "2s"});
  auto node = driver.node();
  const Volume v = volume("pv-heal", "e2e-heal");
  ASSERT_TRUE(succeeded(publish(*node, v)));
  const std::string unit = unit_of(v.target);

  // Killed: the republish finds the connection gone and mounts again at once.
  std::string pid = program_at(v.target);
  ASSERT_NO_FATAL_FAILURE(kill_mount_program(v.target));
  auto started = Clock::now();
  ASSERT_TRUE(succeeded(publish(*node, v)));
  const long long killed_ms = millis(Clock::now() - started);
  EXPECT_NE(program_at(v.target), pid);
  EXPECT_EQ(mounts_at(v.target), 1);
  EXPECT_EQ(read_at(v.target + "/file.txt"), "healed\n");
  EXPECT_TRUE(contains(driver.out(), "stale mount present; detaching before remount target=" + v.target +
                                         " unit=" + unit + " error=Transport endpoint is not connected (os error 107)"))
      << driver.out();

  // Stopped: its root never answers; the republish waits out the probe's
  // bound, kills the program outright and mounts again.
  pid = program_at(v.target);
  ASSERT_TRUE(box_exec({"kill", "-STOP", pid}).ok());
  started = Clock::now();
  ASSERT_TRUE(succeeded(publish(*node, v)));
  const long long stopped_ms = millis(Clock::now() - started);
  EXPECT_FALSE(alive_in_box(pid)) << "the stopped program is still there";
  EXPECT_NE(program_at(v.target), pid);
  EXPECT_EQ(mounts_at(v.target), 1);
  EXPECT_EQ(read_at(v.target + "/file.txt"), "healed\n");
  EXPECT_TRUE(contains(driver.out(), "mount did not answer in time; killing its program before remount target=" +
                                         v.target + " unit=" + unit + " timeout=2s"))
      << driver.out();

  // Stopped, then unpublished: done within the bound, nothing left.
  pid = program_at(v.target);
  ASSERT_TRUE(box_exec({"kill", "-STOP", pid}).ok());
  started = Clock::now();
  EXPECT_TRUE(succeeded(unpublish(*node, v)));
  const long long unpublish_ms = millis(Clock::now() - started);
  EXPECT_FALSE(alive_in_box(pid));
  EXPECT_EQ(orvex_units(), std::vector<std::string>{});
  EXPECT_EQ(mounts_at(v.target), 0);
  EXPECT_FALSE(exists(v.target));
  std::cout << "[   NOTE   ] republish after SIGKILL " << killed_ms << " ms, after SIGSTOP " << stopped_ms
            << " ms (probe bound 2 s); unpublish of a stopped mount " << unpublish_ms << " ms\n";
}

TEST_F(NodeInABox, RepublishesOfAHungMountWhoseCallersGiveUpDoNotTakeTheWorkers) {
  ASSERT_NO_FATAL_FAILURE(make_bucket("e2e-pile", {{"file.txt", "piled\n"}}));
  ASSERT_NO_FATAL_FAILURE(make_bucket("e2e-beside", {{"file.txt", "beside\n"}}));
  Driver& driver = start_driver("pile", {"--probe-timeout", "5s"});
  auto node = driver.node();
  const Volume v = volume("pv-pile", "e2e-pile");
  ASSERT_TRUE(succeeded(publish(*node, v)));
  const int idle_threads = driver.threads();
  ASSERT_TRUE(box_exec({"kill", "-STOP", program_at(v.target)}).ok());

  // 300 republishes, as many kubelet syncs would send, each given up after 1 s.
  struct Call {
    grpc::ClientContext context;
    v1::NodePublishVolumeRequest request;
    v1::NodePublishVolumeResponse reply;
  };
  std::vector<std::unique_ptr<Call>> calls;
  std::mutex answers_mutex;
  std::condition_variable answers;
  int answered = 0;
  for (int i = 0; i < 300; ++i) {
    auto call = std::make_unique<Call>();
    call->request = v.request();
    call->context.set_deadline(std::chrono::system_clock::now() + 1s);
    node->async()->NodePublishVolume(&call->context, &call->request, &call->reply, [&](grpc::Status) {
      const std::lock_guard lock(answers_mutex);
      ++answered;
      answers.notify_all();
    });
    calls.push_back(std::move(call));
  }
  // Every caller has given up; their workers may still wait on the hung mount.
  {
    std::unique_lock lock(answers_mutex);
    answers.wait(lock, [&] { return answered == 300; });
  }
  const int piled_threads = driver.threads();

  // The driver still answers, and serves another target at once.
  auto identity = v1::Identity::NewStub(test_support::connect(socket_path));
  grpc::ClientContext probe_context;
  probe_context.set_deadline(std::chrono::system_clock::now() + 5s);
  v1::ProbeResponse probe_reply;
  auto started = Clock::now();
  EXPECT_TRUE(succeeded(identity->Probe(&probe_context, v1::ProbeRequest(), &probe_reply)));
  const long long probe_ms = millis(Clock::now() - started);
  const Volume beside = volume("pv-beside", "e2e-beside");
  started = Clock::now();
  EXPECT_TRUE(succeeded(publish(*node, beside)));
  const long long beside_ms = millis(Clock::now() - started);
  EXPECT_EQ(read_at(beside.target + "/file.txt"), "beside\n");

  // Workers of callers that have gone retire.
  int threads = driver.threads();
  const auto settle = Clock::now();
  while (threads > idle_threads + 8 && Clock::now() - settle < 60s) {
    std::this_thread::sleep_for(500ms);
    threads = driver.threads();
  }
  EXPECT_LE(threads, idle_threads + 8) << "threads: " << idle_threads << " idle, " << threads << " a minute later";

  // The hung mount is repaired by the next publish that waits for it.
  EXPECT_TRUE(succeeded(publish(*node, v)));
  EXPECT_EQ(read_at(v.target + "/file.txt"), "piled\n");
  EXPECT_TRUE(succeeded(unpublish(*node, v)));
  EXPECT_TRUE(succeeded(unpublish(*node, beside)));
  EXPECT_EQ(orvex_units(), std::vector<std::string>{});
  std::cout << "[   NOTE   ] 300 abandoned republishes of a hung mount: threads " << idle_threads << " idle, "
            << piled_threads << " piled, " << threads << " after " << millis(Clock::now() - settle)
            << " ms; Probe " << probe_ms << " ms, another target's publish " << beside_ms << " ms\n";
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
  EXPECT_TRUE(contains(record_of(greedy.target, ".log"), "holding 256 MiB before mounting"));
  // systemd's own word on it, in the unit's journal as on a node.
  const std::string journal = box_exec({"journalctl", "-u", unit + ".service", "-o", "cat", "--no-pager"}).out;
  EXPECT_TRUE(contains(journal, "A process of this unit has been killed by the OOM killer.")) << journal;
  EXPECT_TRUE(contains(journal, "Failed with result 'oom-kill'.")) << journal;
  EXPECT_EQ(mounts_at(greedy.target), 0);

  EXPECT_EQ(main_pid(calm_unit), calm_pid) << "another mount's program was touched";
  EXPECT_EQ(read_at(calm.target + "/file.txt"), "still here\n");
  EXPECT_EQ(orvex_units(), std::vector<std::string>{calm_unit + ".service"});
  EXPECT_TRUE(succeeded(unpublish(*node, calm)));
  EXPECT_TRUE(succeeded(unpublish(*node, greedy)));
  std::cout << "[   NOTE   ] the driver answered " << millis(elapsed)
            << " ms after the publish began, the mount program killed over its memory limit\n";
}

// A mount program that ignores SIGTERM would hold its unit stopping, and its
// mount, for systemd's whole stop timeout (90 s): the stop is killed at the
// host-command bound, the program killed outright, the target unmounted.
TEST_F(NodeInABox, AMountProgramThatIgnoresSigtermIsGoneAndUnmountedWithinTheBound) {
  ASSERT_NO_FATAL_FAILURE(make_bucket("e2e-deaf", {{"file.txt", "heard\n"}}));
  Driver& driver = start_driver("deaf", {"--host-command-timeout", "5s"});
  auto node = driver.node();
  const Volume v = volume("pv-deaf", "e2e-deaf");
  {
    const ManagerVariable deaf("ORVEX_STANDIN_IGNORE_TERM", "1");
    ASSERT_TRUE(deaf.set());
    ASSERT_TRUE(succeeded(publish(*node, v)));
  }
  const std::string unit = unit_of(v.target);
  const std::string pid = main_pid(unit);
  ASSERT_NE(pid, "0");
  // SigIgn is a hexadecimal mask, bit 14 for signal 15.
  const std::string status = box_exec({"cat", "/proc/" + pid + "/status"}).out;
  std::smatch ignored;
  ASSERT_TRUE(std::regex_search(status, ignored, std::regex("\nSigIgn:\t([0-9a-f]+)\n"))) << status;
  ASSERT_NE(std::stoull(ignored[1], nullptr, 16) & (1ull << (SIGTERM - 1)), 0u) << "s3fs does not ignore SIGTERM";

  const auto started = Clock::now();
  const grpc::Status unpublished = unpublish(*node, v);
  const auto elapsed = Clock::now() - started;
  EXPECT_TRUE(succeeded(unpublished));
  EXPECT_LT(elapsed, 25s) << "answered only after systemd's own stop timeout";
  EXPECT_TRUE(contains(driver.out(), " WARN orvex_csi_driver::mounter: systemctl stop failed (continuing) unit=" +
                                         unit + " error=nsenter did not finish within 5s and was killed\n"))
      << driver.out();
  EXPECT_EQ(mounts_at(v.target), 0);
  bool gone = false;
  for (const auto deadline = Clock::now() + 20s; !gone && Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    gone = !box_exec({"test", "-e", "/proc/" + pid}).ok() && orvex_units().empty();
  }
  EXPECT_TRUE(gone) << "the program or its unit outlived the unpublish: " << testing::PrintToString(orvex_units());

  // Its name is free again: a republish mounts.
  ASSERT_TRUE(succeeded(publish(*node, v)));
  EXPECT_EQ(read_at(v.target + "/file.txt"), "heard\n");
  EXPECT_TRUE(succeeded(unpublish(*node, v)));
  EXPECT_EQ(orvex_units(), std::vector<std::string>{});
  std::cout << "[   NOTE   ] the unpublish of a mount program that ignores SIGTERM was answered in " << millis(elapsed)
            << " ms (host-command bound 5s)\n";
}

}  // namespace
}  // namespace orvex::e2e
