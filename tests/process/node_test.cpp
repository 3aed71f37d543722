// The Node service of the real binary, with a gRPC client as the kubelet.
//
// The driver runs in a private mount namespace with stand-ins for
// systemd-run, systemctl, umount and nsenter first on its PATH: they record
// every call and mount a tmpfs at the target when the test wants a mount to
// appear, so publish and unpublish run for real without touching the host.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <sstream>

#include "driver_process.h"
#include "files.h"
#include "mounter/unit_name.h"

namespace orvex::process_test {
namespace {

using namespace test_support;

using namespace std::chrono_literals;
namespace v1 = ::csi::v1;
using Lines = std::vector<std::vector<std::string>>;

// Splits with std::getline, so a trailing separator adds no empty last part ("a\nb\n" gives {"a",
// "b"}), two separators in a row give an empty part between them, and empty text gives an empty
// vector.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  for (std::string part; std::getline(stream, part, separator);) parts.push_back(part);
  return parts;
}

class NodeService : public ::testing::Test {
 protected:
  // An ASSERT in SetUp skips the test body, so a non-root run fails here instead of failing later
  // inside unshare.
  void SetUp() override { ASSERT_EQ(::geteuid(), 0u) << "these tests need root for a private mount namespace"; }

  void TearDown() override {
    release_gate();
    end_stuck_standins();
    // An idle client notices GOAWAY only on its next poll; hang up first.
    node_.reset();
    identity_.reset();
    channel_.reset();
    // driver_ is null when start was never reached, or when a test already waited for the exit
    // itself and reset it; the if then skips signalling.
    if (driver_) {
      driver_->signal(SIGTERM);
      driver_->wait(120s);
    }
  }

  void start(bool use_nsenter = false, std::vector<std::string> extra_args = {}) {
    std::filesystem::create_directories(dir_ / "standin");
    socket_ = dir_ / "csi.sock";
    // With --use-nsenter true, every host command is recorded behind an nsenter call, as the
    // nsenter tests' expected command lines show.
    std::vector<std::string> args = {"--endpoint", "unix://" + socket_, "--node-id",
                                     "node-1",     "--use-nsenter",     use_nsenter ? "true" : "false"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    driver_ = std::make_unique<DriverProcess>(
        DriverOptions{.args = args,
                      .env = {{"PATH", std::string(ORVEX_STANDINS) + ":" + std::getenv("PATH")},
                              {"STANDIN_DIR", dir_ / "standin"},
                              {"NO_COLOR", "1"}},
                      .prefix = {"unshare", "--mount", "--propagation", "private"}},
        dir_.path());
    // Polls for the socket file for up to 3000 × 10 ms = 30 s. If the file never appears the loop
    // just ends, connect still runs, and the test then fails on its first RPC.
    for (int i = 0; i < 3000 && !std::filesystem::exists(socket_); ++i) std::this_thread::sleep_for(10ms);
    channel_ = connect(socket_);
    node_ = v1::Node::NewStub(channel_);
    identity_ = v1::Identity::NewStub(channel_);
  }

  void mode(const std::string& name) { write_file(dir_ / "standin/mode", name + "\n"); }
  // The mode of the target whose last component is `last` alone.
  void mode_of(const std::string& last, const std::string& name) {
    // For example, mode_of("other", "now") writes standin/mode.other, so the target dir_/other
    // mounts at once while all other targets follow mode.
    write_file(dir_ / ("standin/mode." + last), name + "\n");
  }
  // With `what` ("stop" or "umount") stuck, that command never returns.
  void stick(const std::string& what) { write_file(dir_ / ("standin/stuck." + what), ""); }
  void unstick(const std::string& what) { std::filesystem::remove(dir_ / ("standin/stuck." + what)); }

  // Every stand-in process started so far, and how many calls are stuck now
  // or were until killed.
  std::vector<pid_t> standin_pids() const {
    // Reads one PID per line. std::stoi throws on any line that is not a number.
    std::vector<pid_t> pids;
    for (const auto& line : split(read_file(dir_ / "standin/pids"), '\n')) pids.push_back(std::stoi(line));
    return pids;
  }
  // Each call that is stuck now, or was until it was killed, is one line, so the count only grows
  // during a test.
  std::size_t stuck_calls() const { return split(read_file(dir_ / "standin/stuck"), '\n').size(); }

  // True once `condition` holds; false if it still does not after `limit`.
  template <typename Condition>
  static bool eventually(Condition condition, std::chrono::milliseconds limit) {
    // The condition is checked before the deadline, so it runs at least once, and a condition
    // already true returns true without sleeping. Between checks the loop sleeps 10 ms.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // The stand-in processes still running after `limit`: ended means gone or
  // a zombie, whose end its pidfd reports.
  std::vector<pid_t> standins_left(std::chrono::milliseconds limit) const {
    // All PIDs share one deadline, so the whole check takes at most `limit` and not `limit` per
    // PID. A pidfd becomes readable once the process has exited, zombie or not.
    std::vector<pid_t> left;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (const pid_t pid : standin_pids()) {
      const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (fd < 0) continue;  // gone already
      // Once the shared deadline has passed, this count is negative. It is clamped to 0 below, so
      // the remaining PIDs are polled without waiting.
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd ended{fd, POLLIN, 0};
      // poll returns 0 on timeout and -1 on error, and both count the PID as still running. Only a
      // result of 1 shows the process ended.
      if (::poll(&ended, 1, static_cast<int>(std::max<std::int64_t>(wait.count(), 0))) != 1) left.push_back(pid);
      ::close(fd);
    }
    return left;
  }

  // A failed test may leave stuck stand-ins behind; each is ended by its PID,
  // once its command line shows it is still ours.
  void end_stuck_standins() const {
    // Checking the command line before SIGKILL keeps a PID that has since been reused by an
    // unrelated process from being killed.
    for (const pid_t pid : standin_pids()) {
      const std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
      // /proc cmdline separates arguments with NUL bytes, so "sleep infinity" reads as
      // "sleep\0infinity\0": 5 + 1 + 8 + 1 = 15 bytes. The explicit length keeps the embedded
      // NULs, which the plain literal would cut at the first one.
      if (cmdline == std::string("sleep\0infinity\0", 15) || cmdline.find(ORVEX_STANDINS) != std::string::npos) {
        ::kill(pid, SIGKILL);
      }
    }
  }

  int driver_threads() const {
    // Reads the live thread count of the driver process from the kernel's status file.
    const std::string status = read_file("/proc/" + std::to_string(driver_->pid()) + "/status");
    const std::size_t at = status.find("\nThreads:");
    // "\nThreads:" is 9 characters, so at + 9 points just past the colon, and atoi skips the
    // whitespace before the number. -1 means the field was not found.
    return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 9);
  }

  // The credentials file a systemd-run call named, as the driver sees it.
  static std::string credentials_file(const std::vector<std::string>& call) {
    for (const auto& arg : call) {
      // find("/root/") + 5 keeps the leading slash. For example,
      // "--property=EnvironmentFile=/proc/42/root/dev/shm/x" gives "/dev/shm/x". The result is
      // empty when the call named no EnvironmentFile, as in a publish without secrets.
      if (arg.starts_with("--property=EnvironmentFile=")) return arg.substr(arg.find("/root/") + 5);
    }
    return {};
  }

  // Every recorded call, one vector of program and arguments each.
  Lines calls() const {
    Lines lines;
    for (const auto& line : split(read_file(dir_ / "standin/calls"), '\n')) {
      // env lines are left out here because env_seen_by reads them. Tab-splitting keeps an
      // argument with spaces, such as "--description=Orvex mount <unit>", as one element.
      if (!line.starts_with("env\t")) lines.push_back(split(line, '\t'));
    }
    return lines;
  }
  std::size_t count_calls(const std::string& program) const {
    std::size_t n = 0;
    // Each matching call adds the bool true, which counts as 1.
    for (const auto& call : calls()) n += call.front() == program;
    return n;
  }
  // ORVEX_* variables that `program` saw, as "NAME=value".
  std::vector<std::string> env_seen_by(const std::string& program) const {
    std::vector<std::string> seen;
    for (const auto& line : split(read_file(dir_ / "standin/calls"), '\n')) {
      const auto parts = split(line, '\t');
      // Only env lines with exactly three fields are taken: "env", the program, and one
      // NAME=value.
      if (parts.size() == 3 && parts[0] == "env" && parts[1] == program) seen.push_back(parts[2]);
    }
    return seen;
  }

  grpc::Status publish(const v1::NodePublishVolumeRequest& request,
                       std::optional<std::chrono::milliseconds> deadline = std::nullopt) {
    grpc::ClientContext context;
    // With no deadline the call has no client-side limit at all. set_deadline takes a system_clock
    // time point, so the relative limit is added to the current time.
    if (deadline) context.set_deadline(std::chrono::system_clock::now() + *deadline);
    v1::NodePublishVolumeResponse reply;
    // The reply is discarded; the tests check only the status.
    return node_->NodePublishVolume(&context, request, &reply);
  }

  grpc::Status unpublish(const std::string& volume_id, const std::string& target,
                         std::optional<std::chrono::milliseconds> deadline = std::nullopt) {
    grpc::ClientContext context;
    if (deadline) context.set_deadline(std::chrono::system_clock::now() + *deadline);
    v1::NodeUnpublishVolumeRequest request;
    request.set_volume_id(volume_id);
    request.set_target_path(target);
    v1::NodeUnpublishVolumeResponse reply;
    return node_->NodeUnpublishVolume(&context, request, &reply);
  }

  bool probe(std::chrono::milliseconds deadline) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + deadline);
    v1::ProbeResponse reply;
    // ready is a wrapped bool, so value() of an unset field reads false. A probe that succeeds
    // without setting ready therefore counts as not ready.
    return identity_->Probe(&context, v1::ProbeRequest(), &reply).ok() && reply.ready().value();
  }

  // Log lines without their timestamp.
  std::vector<std::string> records() const {
    std::vector<std::string> lines;
    // Drops everything up to the first space. A line without a space is kept whole, because npos +
    // 1 wraps to 0. The expected records start with " INFO" or " WARN" next to "ERROR", because
    // the level fills five columns.
    for (const auto& line : split(driver_->out(), '\n')) lines.push_back(line.substr(line.find(' ') + 1));
    return lines;
  }
  bool logged(const std::string& record) const {
    const auto lines = records();
    // A record must match a whole line exactly; a substring does not count.
    return std::find(lines.begin(), lines.end(), record) != lines.end();
  }

  // Holding the gate makes "hang" stand-ins wait; releasing it frees them all.
  void hold_gate() {
    gate_fd_ = ::open((dir_ / "standin/gate").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(gate_fd_, LOCK_EX), 0);
  }
  void release_gate() {
    // Closing the descriptor drops the flock. Resetting to -1 makes a second call, such as the one
    // in TearDown after a test already released the gate, do nothing.
    if (gate_fd_ >= 0) ::close(gate_fd_);
    gate_fd_ = -1;
  }

  // Holds the socket, the targets and the standin directory, so each test has its own.
  TempDir dir_;
  std::string socket_;
  std::unique_ptr<DriverProcess> driver_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<v1::Node::Stub> node_;
  std::unique_ptr<v1::Identity::Stub> identity_;
  // -1 while the gate is not held.
  int gate_fd_ = -1;
};

TEST_F(NodeService, PublishThenUnpublishRunTheExactCommandsAndLogTheirProgress) {
  // Both calls use the driver's default host-command bound, because no options are passed.
  start();
  const std::string target = dir_ / "pods/p1/volumes/pv1/mount";
  // The expectations use the same unit_name function as the driver, so they follow any change to
  // how units are named.
  const std::string unit = mounter::unit_name(target);
  ASSERT_TRUE(
      publish(publish_request("vol-1", target, {{"bucketName", "data"}, {"endpointUrl", "http://s3.local"}})).ok());
  // The endpoint is not secret, so it goes on the command line, both as --setenv and as
  // --endpoint-url. The staging directory is named after the unit.
  EXPECT_EQ(calls(), (Lines{{"systemd-run", "--unit=" + unit, "--description=Orvex mount " + unit, "--collect", "--quiet",
                             "--setenv=ORVEX_ENDPOINT=http://s3.local", "/opt/orvex/bin/orvex", "data", target, "-f",
                             "--local", "/var/lib/orvex/staging/" + unit, "--endpoint-url", "http://s3.local"}}));
  EXPECT_TRUE(logged(" INFO orvex_csi_driver::mounter: launching orvex mount volume=vol-1 bucket=data target=" +
                     target + " unit=" + unit));
  EXPECT_TRUE(logged(" INFO orvex_csi_driver::mounter: mount is ready target=" + target));

  ASSERT_TRUE(unpublish("vol-1", target).ok());
  // The stopped unit took its mount with it, so no umount was needed.
  EXPECT_EQ(calls().back(), (std::vector<std::string>{"systemctl", "stop", unit + ".service"}));
  EXPECT_EQ(count_calls("umount"), 0u);
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_TRUE(logged(" INFO orvex_csi_driver::mounter: unpublished volume=vol-1 target=" + target));
}

TEST_F(NodeService, NamespaceEntryKeepsSecretsOutOfEveryCommandLine) {
  // With nsenter, every host command is entered through PID 1's namespaces, as the expected
  // arguments "-t 1" show.
  start(/*use_nsenter=*/true);
  const std::string target = dir_ / "mnt/data";
  const std::string unit = mounter::unit_name(target);
  // These are fixed strings that the test searches for in the driver's output.
  const std::string access = "TESTACCESSKEY000", secret = "test-secret-value-000";
  ASSERT_TRUE(
      publish(publish_request("vol-1", target,
                              {{"bucketName", "data"}, {"prefix", "team"}, {"region", "eu-1"}, {"readOnly", "true"}},
                              {{"accessKeyID", access}, {"secretAccessKey", secret}}))
          .ok());
  auto recorded = calls();
  ASSERT_FALSE(recorded.empty());
  // The credentials come from a file of the driver's, reached through its
  // root directory, that is gone once the publish is over.
  const std::string file_prefix =
      "--property=EnvironmentFile=/proc/" + std::to_string(driver_->pid()) + "/root/dev/shm/orvex-credentials-";
  // The nine nsenter words fill indices 0–8, systemd-run is at 9, and --unit, --description,
  // --collect and --quiet fill 10–13, so the EnvironmentFile property is at index 14.
  ASSERT_GT(recorded.front().size(), 14u);
  EXPECT_TRUE(recorded.front()[14].starts_with(file_prefix)) << recorded.front()[14];
  const std::string& file = recorded.front()[14];
  // The file is checked only after publish has returned, so this shows the driver removed it once
  // the launch was over.
  EXPECT_FALSE(std::filesystem::exists(file.substr(file.find("/root/") + 5)));
  // The file's path holds the driver's PID and a part the test does not fix, so it is replaced
  // before the whole command line is compared.
  recorded.front()[14] = "(file)";
  // clang-format off
  EXPECT_EQ(recorded.front(), (std::vector<std::string>{
      "nsenter", "-t", "1", "-m", "-u", "-i", "-n", "-p", "--",
      "systemd-run", "--unit=" + unit, "--description=Orvex mount " + unit, "--collect", "--quiet", "(file)",
      "/opt/orvex/bin/orvex", "data/team/", target, "-f", "--local", "/var/lib/orvex/staging/" + unit,
      "--region", "eu-1", "--read-only"}));
  // clang-format on
  EXPECT_EQ(env_seen_by("systemd-run"),
            (std::vector<std::string>{"ORVEX_ACCESS_KEY=" + access, "ORVEX_SECRET_KEY=" + secret}));
  // Both standard output and standard error are searched for either key.
  const std::string out = driver_->out() + driver_->err();
  EXPECT_EQ(out.find(access), std::string::npos) << "access key in the driver's output";
  EXPECT_EQ(out.find(secret), std::string::npos) << "secret key in the driver's output";
}

// With podInfoOnMount the kubelet adds the pod's identity to every publish, and
// csi.storage.k8s.io/ephemeral, "true" on inline volumes. The driver reads the
// latter and must pass none of the others on to the mount program.
TEST_F(NodeService, PodInfoFromTheKubeletIsAcceptedAndNotPassedOn) {
  start();
  const std::map<std::string, std::string> pod_info = {
      {"csi.storage.k8s.io/pod.name", "web-0"},
      {"csi.storage.k8s.io/pod.namespace", "shop"},
      {"csi.storage.k8s.io/pod.uid", "0f5a7c2e-1111-4a4a-9e9e-000000000001"},
      {"csi.storage.k8s.io/serviceAccount.name", "web-sa"}};
  // Takes the attributes by value and adds the pod entries to that copy, so each case gets a fresh
  // map.
  const auto with_pod_info = [&](std::map<std::string, std::string> attributes) {
    attributes.insert(pod_info.begin(), pod_info.end());
    return attributes;
  };
  struct Case {
    std::string name, ephemeral;
  };
  // Each case gets its own target, so the second publish is not treated as already mounted.
  for (const Case& c : {Case{"persistent", "false"}, Case{"inline", "true"}}) {
    SCOPED_TRACE(c.name);
    const std::string target = dir_ / (c.name + "/mount");
    const std::string unit = mounter::unit_name(target);
    ASSERT_TRUE(publish(publish_request("vol-" + c.name, target,
                                        with_pod_info({{"bucketName", "data"},
                                                       {"region", "eu-1"},
                                                       {"csi.storage.k8s.io/ephemeral", c.ephemeral}})))
                    .ok());
    // Only the latest call is compared, so each case checks just its own launch. None of the pod
    // keys and no ephemeral flag appear on the command line.
    EXPECT_EQ(calls().back(), (std::vector<std::string>{"systemd-run", "--unit=" + unit,
                                                        "--description=Orvex mount " + unit, "--collect", "--quiet",
                                                        "/opt/orvex/bin/orvex", "data", target, "-f", "--local",
                                                        "/var/lib/orvex/staging/" + unit, "--region", "eu-1"}));
  }
  // The ephemeral key among them is read: an inline volume still needs its bucket.
  const grpc::Status inline_without_bucket = publish(
      publish_request("csi-4e1f", dir_ / "no-bucket", with_pod_info({{"csi.storage.k8s.io/ephemeral", "true"}})));
  EXPECT_EQ(inline_without_bucket.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(inline_without_bucket.error_message(),
            "missing required field: bucketName (required on an inline ephemeral volume: its volume handle is "
            "generated by kubelet, not a bucket)");
  // One launch per case; the refused publish launched nothing.
  EXPECT_EQ(count_calls("systemd-run"), 2u);
}

// The operator's bounds come from the options, a PersistentVolume's attributes
// override them one by one, and an inline volume may not name any.
TEST_F(NodeService, BoundsFromTheOptionsAndAVolumesOverridesReachSystemdRun) {
  // --cpu-quota uses the "=" form while the other flags use a separate value; both forms are
  // accepted.
  start(/*use_nsenter=*/false, {"--memory-max", "1G", "--cpu-quota=50%", "--slice", "orvex-mounts.slice"});
  const std::string target = dir_ / "pv/mount";
  const std::string unit = mounter::unit_name(target);
  ASSERT_TRUE(publish(publish_request("vol-1", target,
                                      {{"bucketName", "data"}, {"memoryMax", "256M"}, {"tasksMax", "64"}}))
                  .ok());
  // The slice and CPUQuota come from the options, MemoryMax 256M from the volume replaces the
  // option's 1G, and TasksMax 64 comes from the volume alone. The properties appear in the order
  // MemoryMax, CPUQuota, TasksMax, whichever source each one comes from.
  EXPECT_EQ(calls(), (Lines{{"systemd-run", "--unit=" + unit, "--description=Orvex mount " + unit, "--collect",
                             "--quiet", "--slice=orvex-mounts.slice", "--property=MemoryMax=256M",
                             "--property=CPUQuota=50%", "--property=TasksMax=64", "/opt/orvex/bin/orvex", "data",
                             target, "-f", "--local", "/var/lib/orvex/staging/" + unit}}));

  // This is refused even though the value is "infinity", so any bound on an inline volume is
  // refused, not just a tighter one.
  const grpc::Status inline_bound = publish(publish_request(
      "csi-1", dir_ / "inline/mount",
      {{"bucketName", "data"}, {"csi.storage.k8s.io/ephemeral", "true"}, {"memoryMax", "infinity"}}));
  EXPECT_EQ(inline_bound.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(inline_bound.error_message(),
            "invalid argument: memoryMax cannot be set on an inline ephemeral volume: its attributes come from the "
            "pod, and this one would change the bound the operator puts on the mount program. Use a "
            "PersistentVolume, whose attributes an administrator owns.");
  // Still one launch: the refusal started nothing.
  EXPECT_EQ(count_calls("systemd-run"), 1u);
}

TEST_F(NodeService, RepeatedPublishOfALiveMountLaunchesNothing) {
  start();
  const std::string target = dir_ / "t";
  ASSERT_TRUE(publish(publish_request("vol-1", target)).ok());
  // A different bucket is ignored, because the target is already mounted, so the attributes of a
  // repeat publish are not compared.
  ASSERT_TRUE(publish(publish_request("vol-1", target, {{"bucketName", "other"}})).ok());
  EXPECT_EQ(count_calls("systemd-run"), 1u);
  EXPECT_TRUE(logged(" INFO orvex_csi_driver::mounter: already mounted; nothing to do target=" + target));
}

TEST_F(NodeService, FailedLaunchIsInternalWithTheCommandsTextAndNoStop) {
  start();
  mode("fail");
  const std::string target = dir_ / "t";
  const std::string unit = mounter::unit_name(target);
  // In "fail" mode systemd-run exits with status 1. Its standard error is carried into the gRPC
  // message.
  const grpc::Status status = publish(publish_request("vol-9", target));
  const std::string text =
      "host command failed: systemd-run exited with exit status: 1: Failed to start transient "
      "service unit: Unit " +
      unit + ".service was already loaded or has a fragment file.";
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(), text);
  // A launch that fails with an exit status is not followed by a stop, unlike the launch killed at
  // its bound further down.
  EXPECT_EQ(count_calls("systemctl"), 0u);
  EXPECT_TRUE(logged("ERROR orvex_csi_driver::node: NodePublishVolume failed volume=vol-9 error=" + text));
}

TEST_F(NodeService, MountThatNeverAppearsIsStoppedOnceAndReportedAfterTheLimit) {
  start();
  // In "never" mode the launch succeeds but no mount ever appears at the target.
  mode("never");
  const std::string target = dir_ / "t";
  const std::string unit = mounter::unit_name(target);
  const auto began = std::chrono::steady_clock::now();
  const grpc::Status status = publish(publish_request("vol-1", target));
  // The message names a 15 s limit; the lower bound of 14 s leaves a margin for timing.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 14s);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(status.error_message(), "mount " + unit + " did not become ready within 15s; inspect `journalctl -u " +
                                        unit + ".service` on the node");
  // The launch is taken as it was recorded, so only the MainPID lookup and the single stop after
  // it are pinned.
  EXPECT_EQ(calls(), (Lines{calls().front(),
                            {"systemctl", "show", "-p", "MainPID", "--value", unit + ".service"},
                            {"systemctl", "stop", unit + ".service"}}));
}

TEST_F(NodeService, ValidationRefusalsAreNotLogged) {
  start();
  auto no_capability = publish_request("vol-1", dir_ / "t");
  // With both fields cleared, the answer names volume_id, so volume_id is checked before the
  // capability.
  no_capability.clear_volume_capability();
  no_capability.clear_volume_id();
  auto block = publish_request("vol-1", dir_ / "t");
  // Setting block replaces the mount access type in the capability's oneof.
  block.mutable_volume_capability()->mutable_block();
  const std::vector<std::pair<v1::NodePublishVolumeRequest, std::string>> cases = {
      {no_capability, "volume_id is required"},
      {[&] {
         auto r = publish_request("vol-1", dir_ / "t");
         r.clear_volume_capability();
         return r;
       }(),
       "volume_capability is required"},
      {[&] {
         auto r = publish_request("vol-1", dir_ / "t");
         // The capability stays present but has no access type.
         r.mutable_volume_capability()->clear_mount();
         return r;
       }(),
       "volume_capability.access_type is required"},
      {block, "block volume access type is not supported; orvex provides a filesystem mount"},
  };
  for (const auto& [request, message] : cases) {
    const grpc::Status status = publish(request);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(), message);
  }
  // An empty volume ID is refused by unpublish as well.
  EXPECT_EQ(unpublish("", dir_ / "t").error_message(), "volume_id is required");
  // An empty target comes from the mount layer, which is logged.
  const grpc::Status empty_target = publish(publish_request("vol-1", ""));
  EXPECT_EQ(empty_target.error_message(), "missing required field: target_path");
  // No host command ran for any of these refusals.
  EXPECT_EQ(calls(), Lines{});
  const auto lines = records();
  // Exactly one ERROR record: only the empty-target failure is logged, not the validation refusals
  // above.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("ERROR"); }), 1)
      << driver_->out();
  EXPECT_TRUE(logged(
      "ERROR orvex_csi_driver::node: NodePublishVolume failed volume=vol-1 error=missing required field: target_path"));
}

TEST_F(NodeService, ConcurrentPublishesOfOneTargetLaunchOneUnit) {
  start();
  // In "late" mode the mount appears a second after launch, so the second caller arrives while the
  // first is still waiting.
  mode("late");
  const std::string target = dir_ / "t";
  std::vector<std::thread> callers;
  std::atomic<int> ok = 0;
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&] { ok += publish(publish_request("vol-1", target)).ok(); });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(ok, 2);
  // Both callers succeed with a single launch, so the second one waited for the first one's job
  // instead of launching its own.
  EXPECT_EQ(count_calls("systemd-run"), 1u);
}

TEST_F(NodeService, UnpublishOfANeverPublishedTargetSucceeds) {
  start();
  const std::string target = dir_ / "never";
  // The directory exists but has never been mounted.
  std::filesystem::create_directories(target);
  const std::string unit = mounter::unit_name(target);
  ASSERT_TRUE(unpublish("vol-1", target).ok());
  // A stop is still tried. Exit status 5 for a unit that is not loaded only produces the warning
  // below, and no umount follows.
  EXPECT_EQ(calls(), (Lines{{"systemctl", "stop", unit + ".service"}}));
  // The target directory is removed even though nothing was ever mounted on it.
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_TRUE(logged(" WARN orvex_csi_driver::mounter: systemctl stop failed (continuing) unit=" + unit +
                     " error=systemctl exited with exit status: 5: Failed to stop " + unit + ".service: Unit " + unit +
                     ".service not loaded."));
}

TEST_F(NodeService, RetryAfterAClientDeadlineFindsTheMountOfTheFirstJob) {
  start();
  mode("late");
  const std::string target = dir_ / "t";
  // The launch itself runs within the caller's time (a second the stand-in's
  // mount comes after it); the wait for the mount goes on past it.
  EXPECT_EQ(publish(publish_request("vol-1", target), 700ms).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // The first job still holds the target; the retry waits for it.
  ASSERT_TRUE(publish(publish_request("vol-1", target)).ok());
  EXPECT_EQ(count_calls("systemd-run"), 1u);
  EXPECT_TRUE(logged(" INFO orvex_csi_driver::mounter: already mounted; nothing to do target=" + target));
  EXPECT_EQ(driver_->out().find("NodePublishVolume failed"), std::string::npos);
}

TEST_F(NodeService, SigtermDuringAPublishLetsItFinishAndAnswer) {
  start();
  mode("late");
  const std::string target = dir_ / "t";
  std::optional<grpc::Status> result;
  std::thread caller([&] { result = publish(publish_request("vol-1", target)); });
  // Waits up to 30 s for the launch, so the publish is in flight when the signal arrives.
  for (int i = 0; i < 3000 && count_calls("systemd-run") == 0; ++i) std::this_thread::sleep_for(10ms);
  driver_->signal(SIGTERM);
  ASSERT_TRUE(driver_->wait_for_output("shutdown signal received"));
  driver_->signal(SIGTERM);  // a second signal must not cut the drain short
  caller.join();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok()) << result->error_message();
  const auto status = driver_->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(exit_code(*status), 0);
  // A clean exit removes the socket file.
  EXPECT_FALSE(std::filesystem::exists(socket_));
  // The driver has exited, so TearDown must not signal or wait for it again.
  driver_.reset();
}

TEST_F(NodeService, StaysResponsiveWhileHundredsOfPublishesHang) {
  // Hung until the gate opens, not killed at the bound: on a busy machine the
  // first launches could reach the default 30s before the 512th starts, and
  // their freed workers would launch the queued ones.
  start(/*use_nsenter=*/false, {"--host-command-timeout", "10m"});
  mode("hang");
  hold_gate();
  constexpr int publishes = 600;
  struct Call {
    grpc::ClientContext context;
    v1::NodePublishVolumeRequest request;
    v1::NodePublishVolumeResponse reply;
  };
  std::vector<std::unique_ptr<Call>> pending;
  std::mutex mutex;
  std::condition_variable all_done;
  int done = 0;
  for (int i = 0; i < publishes; ++i) {
    auto call = std::make_unique<Call>();
    call->request = publish_request("vol-" + std::to_string(i), dir_ / ("t" + std::to_string(i)));
    // gRPC's callback API needs the context, request and reply to outlive the call, so each Call
    // is kept in pending. The callback captures mutex and done by reference and only counts
    // answers; the statuses are ignored.
    node_->async()->NodePublishVolume(&call->context, &call->request, &call->reply, [&](grpc::Status) {
      std::lock_guard lock(mutex);
      if (++done == publishes) all_done.notify_one();
    });
    pending.push_back(std::move(call));
  }
  // The pool runs 512 jobs at once; the rest queue behind them.
  for (int i = 0; i < 12000 && count_calls("systemd-run") < 512; ++i) std::this_thread::sleep_for(10ms);
  // Exactly 512: none of the 88 queued publishes launched, because every worker is still held at
  // the gate.
  EXPECT_EQ(count_calls("systemd-run"), 512u);
  // Probe and NodeGetInfo are answered within 5 s while every pool worker is held.
  EXPECT_TRUE(probe(5s));
  {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 5s);
    v1::NodeGetInfoResponse reply;
    EXPECT_TRUE(node_->NodeGetInfo(&context, v1::NodeGetInfoRequest(), &reply).ok());
    EXPECT_EQ(reply.node_id(), "node-1");
  }
  release_gate();
  std::unique_lock lock(mutex);
  // Once the gate opens, all 600 publishes must be answered within 300 s.
  EXPECT_TRUE(all_done.wait_for(lock, 300s, [&] { return done == publishes; }));
}

// Host commands that never return, each killed with its process group at the
// bound. The stand-ins record the PID of every process they start, so what
// is left afterwards is checked by PID.

TEST_F(NodeService, LaunchThatNeverReturnsIsKilledAnsweredInternalAndStoppedAndALaterPublishLaunchesAgain) {
  // A 2 s bound keeps the test short; the later checks compare against 30 s.
  start(/*use_nsenter=*/false, {"--host-command-timeout", "2s"});
  mode("stuck");
  const std::string target = dir_ / "t";
  const std::string unit = mounter::unit_name(target);
  const auto began = std::chrono::steady_clock::now();
  const grpc::Status status =
      publish(publish_request("vol-1", target, {{"bucketName", "data"}}, {{"accessKeyID", "AK"}, {"secretAccessKey", "SK"}}));
  const auto took = std::chrono::steady_clock::now() - began;
  std::cout << "publish with a launch that never returns answered in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  const std::string text = "host command failed: systemd-run did not finish within 2s and was killed";
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(), text);
  // Far below 30 s: the 2 s bound ended the launch, not some longer wait.
  EXPECT_LT(took, 30s);
  EXPECT_EQ(stuck_calls(), 1u);
  const Lines recorded = calls();
  // The launch and one stop. There is no MainPID lookup, because the launch never finished.
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded.front().front(), "systemd-run");
  EXPECT_EQ(recorded.back(), (std::vector<std::string>{"systemctl", "stop", unit + ".service"}));
  const std::string file = credentials_file(recorded.front());
  ASSERT_FALSE(file.empty());
  // The credentials file is removed even when the launch is killed.
  EXPECT_FALSE(std::filesystem::exists(file)) << "credentials file left in /dev/shm";
  EXPECT_TRUE(logged(" WARN orvex_csi_driver::mounter: launch did not finish in time; stopping the unit it may have "
                     "started target=" + target + " unit=" + unit + " error=systemd-run did not finish within 2s and "
                     "was killed"));
  EXPECT_TRUE(logged("ERROR orvex_csi_driver::node: NodePublishVolume failed volume=vol-1 error=" + text));
  // The stand-in and the child it waits for: the whole group went.
  EXPECT_GE(standin_pids().size(), 3u);
  // Every recorded process ended within 20 s of the kill.
  EXPECT_EQ(standins_left(20s), std::vector<pid_t>{});

  // The target is free again: the next publish launches.
  mode("now");
  ASSERT_TRUE(publish(publish_request("vol-1", target)).ok());
  EXPECT_EQ(count_calls("systemd-run"), 2u);
  // Also leaves the target unmounted before TearDown.
  ASSERT_TRUE(unpublish("vol-1", target).ok());
}

// Through namespace entry, whose stand-in forks as the real nsenter does: the
// command it runs is killed with it.
TEST_F(NodeService, StopThatNeverReturnsIsFollowedByAKillAndTheUmountAndAnUmountThatNeverReturnsIsInternal) {
  start(/*use_nsenter=*/true, {"--host-command-timeout", "2s"});
  const std::string target = dir_ / "t";
  const std::string unit = mounter::unit_name(target);
  // Leaves out the nsenter wrapper lines and keeps the inner commands recorded from index `first`
  // on, so each half of the test sees only its own calls.
  const auto commands_since = [&](std::size_t first) {
    Lines inner;
    const Lines all = calls();
    for (std::size_t i = first; i < all.size(); ++i) {
      if (all[i].front() != "nsenter") inner.push_back(all[i]);
    }
    return inner;
  };

  ASSERT_TRUE(publish(publish_request("vol-1", target)).ok());
  stick("stop");
  // Counts the calls made so far, so only the unpublish's own commands are compared.
  std::size_t first = calls().size();
  auto began = std::chrono::steady_clock::now();
  const grpc::Status stopped = unpublish("vol-1", target);
  auto took = std::chrono::steady_clock::now() - began;
  std::cout << "unpublish with a stop that never returns answered in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  EXPECT_TRUE(stopped.ok()) << stopped.error_message();
  EXPECT_LT(took, 30s);
  // The stop is killed at its bound, then the unit is sent SIGKILL, and umount frees the target.
  // The unpublish still succeeds.
  EXPECT_EQ(commands_since(first), (Lines{{"systemctl", "stop", unit + ".service"},
                                          {"systemctl", "kill", "--signal=SIGKILL", unit + ".service"},
                                          {"umount", target}}));
  EXPECT_FALSE(std::filesystem::exists(target));
  // The error names nsenter, because nsenter is the command the driver ran and then killed at the
  // bound.
  EXPECT_TRUE(logged(" WARN orvex_csi_driver::mounter: systemctl stop failed (continuing) unit=" + unit +
                     " error=nsenter did not finish within 2s and was killed"));
  EXPECT_EQ(standins_left(20s), std::vector<pid_t>{});

  ASSERT_TRUE(publish(publish_request("vol-1", target)).ok());
  EXPECT_EQ(count_calls("systemd-run"), 2u);
  // Now the stop and the umount both hang.
  stick("umount");
  first = calls().size();
  began = std::chrono::steady_clock::now();
  const grpc::Status unmounted = unpublish("vol-1", target);
  took = std::chrono::steady_clock::now() - began;
  std::cout << "unpublish with a stop and an umount that never return answered in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  // Unlike a stuck stop, a stuck umount fails the unpublish.
  EXPECT_EQ(unmounted.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(unmounted.error_message(), "host command failed: nsenter did not finish within 2s and was killed");
  EXPECT_LT(took, 40s);
  // The failing step is the last inner command.
  EXPECT_EQ(commands_since(first).back(), (std::vector<std::string>{"umount", target}));
  // Three stuck calls: the first round's stop, plus this round's stop and umount.
  EXPECT_EQ(stuck_calls(), 3u);
  EXPECT_EQ(standins_left(20s), std::vector<pid_t>{});

  // Once the node answers again, so does the unpublish.
  unstick("stop");
  unstick("umount");
  // With nothing stuck any more, the retry completes and removes the target.
  EXPECT_TRUE(unpublish("vol-1", target).ok());
  EXPECT_FALSE(std::filesystem::exists(target));
}

// The kubelet gives each call a deadline, shorter than the chain of bounds a
// call may wait out: the call's commands end with the deadline, not at their
// own bound, and the next call finds the target free.
TEST_F(NodeService, ACallersDeadlineEndsTheCallsCommandsAndFreesTheTarget) {
  // With a 60 s bound, only the caller's 2 s deadline can end the stop early.
  start(/*use_nsenter=*/true, {"--host-command-timeout", "60s"});
  const std::string target = dir_ / "t";
  ASSERT_TRUE(publish(publish_request("vol-1", target)).ok());
  stick("stop");

  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(unpublish("vol-1", target, 2s).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // The stuck stop is killed at the caller's deadline, far short of its bound.
  EXPECT_EQ(standins_left(10s), std::vector<pid_t>{});
  const auto took = std::chrono::steady_clock::now() - began;
  std::cout << "the stuck stop of a call with a 2 s deadline was ended after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  // Under 20 s, far short of the 60 s bound.
  EXPECT_LT(took, 20s);
  EXPECT_EQ(stuck_calls(), 1u);

  unstick("stop");
  // The target is free, so a new unpublish with a 20 s deadline completes.
  EXPECT_TRUE(unpublish("vol-1", target, 20s).ok());
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(NodeService, TwentyLaunchesThatNeverReturnHoldNoOtherCallAndGiveTheirThreadsBack) {
  constexpr int hung = 20;
  start(/*use_nsenter=*/false, {"--host-command-timeout", "10s"});
  // Waits until the driver answers before counting its threads, so idle_threads is measured on a
  // running driver.
  ASSERT_TRUE(probe(30s));
  const int idle_threads = driver_threads();
  mode("stuck");
  // The "other" target mounts at once; every other target's launch hangs.
  mode_of("other", "now");
  struct Call {
    grpc::ClientContext context;
    v1::NodePublishVolumeRequest request;
    v1::NodePublishVolumeResponse reply;
    grpc::Status status;
  };
  std::vector<std::unique_ptr<Call>> pending;
  std::mutex mutex;
  std::condition_variable all_done;
  int done = 0;
  for (int i = 0; i < hung; ++i) {
    auto call = std::make_unique<Call>();
    call->request = publish_request("vol-" + std::to_string(i), dir_ / ("t" + std::to_string(i)));
    node_->async()->NodePublishVolume(&call->context, &call->request, &call->reply,
                                      [&, c = call.get()](grpc::Status status) {
                                        std::lock_guard lock(mutex);
                                        c->status = std::move(status);
                                        if (++done == hung) all_done.notify_one();
                                      });
    pending.push_back(std::move(call));
  }
  // Waits up to 60 s until all 20 launches are stuck.
  ASSERT_TRUE(eventually([&] { return stuck_calls() == hung; }, 60s)) << stuck_calls() << " stuck";

  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(probe(5s));
  std::cout << "Probe answered in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count()
            << " ms beside " << hung << " hung launches\n";
  const std::string other = dir_ / "other";
  // Runs while all 20 launches hang and must still succeed.
  EXPECT_TRUE(publish(publish_request("vol-other", other)).ok());
  {
    std::lock_guard lock(mutex);
    // None of the hung publishes has been answered yet, since they end only at their 10 s bound,
    // so the other publish did not wait behind them.
    EXPECT_EQ(done, 0) << "the other publish was answered only after the hung ones";
  }

  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(all_done.wait_for(lock, 120s, [&] { return done == hung; }));
  }
  for (const auto& call : pending) {
    // Each hung publish failed at the 10 s bound with the same message.
    EXPECT_EQ(call->status.error_message(), "host command failed: systemd-run did not finish within 10s and was killed");
  }
  EXPECT_EQ(standins_left(30s), std::vector<pid_t>{});
  // Idle workers retire after a while; wait for it rather than for a time.
  int threads = driver_threads();
  // threads is set inside the condition, so the failure message shows the last count read.
  EXPECT_TRUE(eventually([&] { return (threads = driver_threads()) <= idle_threads + 4; }, 90s))
      << threads << " threads, " << idle_threads << " when idle";
  std::cout << "threads: " << idle_threads << " idle, " << threads << " after the hung launches were answered\n";
  EXPECT_TRUE(unpublish("vol-other", other).ok());
}

TEST_F(NodeService, SigtermWhileCommandsNeverReturnEndsTheDriverWithinTheBoundAndLeavesNoProcess) {
  start(/*use_nsenter=*/true, {"--host-command-timeout", "3s"});
  mode("stuck");
  // "mounted" mounts at once, so its publish succeeds; the t0–t2 publishes below hang in their
  // launch.
  mode_of("mounted", "now");
  const std::string mounted = dir_ / "mounted";
  ASSERT_TRUE(publish(publish_request("vol-m", mounted)).ok());
  // With stop stuck, the unpublish of "mounted" hangs too: three hung launches plus one hung stop
  // make four stuck calls.
  stick("stop");
  std::vector<std::thread> callers;
  std::atomic<int> answered = 0;
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&, i] {
      publish(publish_request("vol-" + std::to_string(i), dir_ / ("t" + std::to_string(i))));
      ++answered;
    });
  }
  callers.emplace_back([&] {
    unpublish("vol-m", mounted);
    ++answered;
  });
  // Checked only after the joins, so a failure still signals the driver and joins the callers
  // first; a joinable std::thread destroyed by an early ASSERT return would call std::terminate.
  const bool all_stuck = eventually([&] { return stuck_calls() == 4; }, 60s);
  const auto signalled = std::chrono::steady_clock::now();
  driver_->signal(SIGTERM);
  // Waits up to 60 s for the exit.
  const auto status = driver_->wait(60s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  for (auto& caller : callers) caller.join();
  ASSERT_TRUE(all_stuck) << stuck_calls() << " stuck";
  std::cout << "SIGTERM with 4 calls stuck in host commands (bound 3s): exited in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  ASSERT_TRUE(status);
  EXPECT_EQ(exit_code(*status), 0);
  EXPECT_LT(took, 30s);
  // All four callers got an answer, whatever its status.
  EXPECT_EQ(answered, 4);
  EXPECT_EQ(standins_left(20s), std::vector<pid_t>{});
  // The driver has exited, so TearDown must not signal or wait for it.
  driver_.reset();
}

}  // namespace
}  // namespace orvex::process_test
