// The driver binary on a node in a box (systemd as PID 1 of its own
// namespaces), driven over its socket the way the kubelet drives it: real
// transient units, real FUSE mounts, a local S3 endpoint behind them.
//
// The box, the S3 endpoint and a guard that tears both down if this process
// dies are started once for the suite; every test stops what it started and
// leaves the box without units or mounts, also when it fails.
#include <dirent.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver_process.h"
#include "files.h"
#include "process.h"
#include "systemd/commands.h"


namespace orvex::e2e {
namespace {

using namespace std::chrono_literals;
namespace v1 = ::csi::v1;
using Clock = std::chrono::steady_clock;
using test_support::exit_code;
using test_support::Ran;
using test_support::read_file;
using test_support::run;

const std::string tools = ORVEX_BOX_TOOLS;
const std::string work = ORVEX_E2E_WORKDIR;
const std::string box_dir = work + "/box";
const std::string s3_dir = work + "/s3";
const std::string bin_dir = box_dir + "/bin";
const std::string kubelet = box_dir + "/kubelet";
const std::string socket_path = box_dir + "/csi/csi.sock";

long long millis(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

std::string trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// ---------------------------------------------------------------- processes

struct ProcStat {
  pid_t ppid = 0;
  std::string comm;
  std::string start;  // field 22: start time, tells a recycled PID apart
};

std::optional<ProcStat> proc_stat(pid_t pid) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  ProcStat stat;
  stat.comm = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> fields;  // from field 3 (state) on
  for (std::string field; rest >> field;) fields.push_back(field);
  if (fields.size() < 20) return std::nullopt;
  stat.ppid = std::stoi(fields[1]);
  stat.start = fields[19];
  return stat;
}

std::vector<pid_t> all_pids() {
  std::vector<pid_t> pids;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return pids;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) pids.push_back(std::stoi(name));
  }
  ::closedir(dir);
  return pids;
}

// ---------------------------------------------------------------- the box

Ran box_exec(const std::vector<std::string>& command) {
  std::vector<std::string> argv = {tools + "/box", "exec", box_dir, "--"};
  argv.insert(argv.end(), command.begin(), command.end());
  return run(argv);
}

// A shell script run on the box's node; `args` are its $1, $2, ...
Ran in_box(const std::string& script, const std::vector<std::string>& args = {}) {
  std::vector<std::string> command = {"sh", "-c", script, "sh"};
  command.insert(command.end(), args.begin(), args.end());
  return box_exec(command);
}

Ran s3(const std::string& action, const std::vector<std::string>& args = {}, const std::string& input = {}) {
  std::vector<std::string> argv = {tools + "/s3", action, s3_dir};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, input);
}

// Mounts whose mount point is `target`, in the box's mount table.
int mounts_at(const std::string& target) {
  const Ran table = box_exec({"cat", "/proc/self/mountinfo"});
  int n = 0;
  std::istringstream lines(table.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 5 && fields >> field; ++i) {
    }
    if (field == target) ++n;
  }
  return n;
}

// The Orvex units the box's systemd knows, in any state.
std::vector<std::string> orvex_units() {
  const Ran listed = box_exec({"systemctl", "list-units", "--all", "--plain", "--no-legend", "--no-pager", "orvex-*"});
  std::vector<std::string> units;
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    for (std::string field; fields >> field;) {
      if (field.starts_with("orvex-")) {
        units.push_back(field);
        break;
      }
    }
  }
  return units;
}

// The stand-in's record for `target` (path without ".rec"), found by the
// target among its arguments; empty if the mount program never ran for it.
std::string record_base(const std::string& target) {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(box_dir + "/record", ignored)) {
    const std::string path = entry.path();
    if (path.ends_with(".rec") && contains(read_file(path), "\narg=" + target + "\n")) {
      return path.substr(0, path.size() - 4);
    }
  }
  return {};
}

std::string record_of(const std::string& target, const std::string& suffix) {
  const std::string base = record_base(target);
  return base.empty() ? std::string() : read_file(base + suffix);
}

// The unit (without ".service") that ran the mount program for `target`.
std::string unit_of(const std::string& target) {
  const std::string record = record_of(target, ".rec");
  const auto at = record.find("unit=");
  if (at != 0) return "(no unit recorded for " + target + ")";
  std::string unit = record.substr(5, record.find('\n') - 5);
  return unit.ends_with(".service") ? unit.substr(0, unit.size() - 8) : unit;
}

// Whatever a failed test left: Orvex units stopped, FUSE mounts under the
// kubelet dir detached.
void reset_box() {
  in_box(R"(
    for u in $(systemctl list-units --all --plain --no-legend --no-pager 'orvex-*' |
               awk '{for (i = 1; i <= NF; i++) if ($i ~ /^orvex-/) {print $i; break}}'); do
      systemctl stop "$u"
    done
    systemctl reset-failed 'orvex-*' 2>/dev/null
    awk -v k="$1/" '{for (i = 7; i <= NF; i++) if ($i == "-") {if ($(i+1) ~ /^fuse/ && index($5, k) == 1) print $5; break}}' \
      /proc/self/mountinfo | while read -r m; do umount -l "$m"; done
    true)",
         {kubelet});
}

// ---------------------------------------------------------------- the driver

// The driver as the node runs it: in the box's PID namespace, in a mount
// namespace of its own that shares the kubelet dir, with --use-nsenter so its
// units go to the box's systemd. `box driver` leaves an nsenter outside the
// box as our child; the driver is that nsenter's child, and is signalled by
// its own PID.
class Driver {
 public:
  explicit Driver(const std::string& name)
      : launcher_(
            test_support::DriverOptions{.args = {"--endpoint", "unix://" + socket_path, "--node-id", "e2e-node",
                                                   "--use-nsenter", "true", "--orvex-path", bin_dir + "/orvex-standin"},
                                          .env = {{"NO_COLOR", "1"},
                                                  {"ORVEX_LOG", "info,orvex_csi_driver::mounter=debug"}},
                                          .prefix = {tools + "/box", "driver", box_dir, "--"},
                                          .binary = bin_dir + "/orvex-csi-driver"},
            log_dir(name)) {
    // nsenter forks, the child execs unshare, which execs the driver.
    for (const auto deadline = Clock::now() + 20s; Clock::now() < deadline && pid_ < 0;) {
      for (const pid_t pid : all_pids()) {
        const auto stat = proc_stat(pid);
        if (stat && stat->ppid == launcher_.pid() && stat->comm == "orvex-csi-drive") {
          pid_ = pid;
          start_ = stat->start;
        }
      }
      if (pid_ < 0) std::this_thread::sleep_for(10ms);
    }
  }

  // The launcher, killed and reaped by its own destructor, would leave the
  // driver running inside the box.
  ~Driver() {
    if (alive()) ::kill(pid_, SIGKILL);
  }

  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  bool started() const { return pid_ > 0; }

  // The start time tells our driver from a process that reused its PID.
  bool alive() const {
    if (pid_ < 0) return false;
    const auto stat = proc_stat(pid_);
    return stat && stat->start == start_;
  }

  void signal(int number) const {
    if (alive()) ::kill(pid_, number);
  }

  // The driver's wait status as nsenter passes it on, or nullopt after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit = 30s) { return launcher_.wait(limit); }

  bool wait_for_output(const std::string& text, std::chrono::milliseconds limit = 30s) const {
    for (const auto deadline = Clock::now() + limit; !contains(out(), text);) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // True once it answers a Probe on its socket.
  bool serving() const {
    if (!wait_for_output("orvex-csi-driver listening")) return false;
    auto identity = v1::Identity::NewStub(test_support::connect(socket_path));
    grpc::ClientContext context;
    context.set_wait_for_ready(true);
    context.set_deadline(std::chrono::system_clock::now() + 30s);
    v1::ProbeResponse reply;
    return identity->Probe(&context, v1::ProbeRequest(), &reply).ok();
  }

  std::unique_ptr<v1::Node::Stub> node() const { return v1::Node::NewStub(test_support::connect(socket_path)); }

  std::string out() const { return launcher_.out(); }
  std::string err() const { return launcher_.err(); }
  const std::string& out_path() const { return launcher_.out_path(); }

 private:
  static std::string log_dir(const std::string& name) {
    const std::string dir = work + "/logs/" + name;
    std::filesystem::create_directories(dir);
    return dir;
  }

  test_support::DriverProcess launcher_;
  pid_t pid_ = -1;
  std::string start_;
};

// ---------------------------------------------------------------- volumes

std::string endpoint_url;  // of the S3 endpoint, set up once

struct Volume {
  std::string id;
  std::string target;
  std::map<std::string, std::string> context;
  std::map<std::string, std::string> secrets;
  v1::VolumeCapability::AccessMode::Mode mode = v1::VolumeCapability::AccessMode::SINGLE_NODE_WRITER;

  v1::NodePublishVolumeRequest request() const {
    auto request = test_support::publish_request(id, target, context, secrets);
    request.mutable_volume_capability()->mutable_access_mode()->set_mode(mode);
    return request;
  }
};

// Where the kubelet would put the volume's target. The mount program's local
// directory goes under the kubelet dir too: the driver's default is a host
// path outside the box's workdir.
Volume volume(const std::string& id, const std::string& bucket) {
  Volume v;
  v.id = id;
  v.target = kubelet + "/pods/pod-" + id + "/volumes/kubernetes.io~csi/" + id + "/mount";
  v.context = {{"bucketName", bucket},
               {"endpointUrl", endpoint_url},
               {"region", "us-east-1"},
               {"localDir", kubelet + "/plugins/orvex/staging/" + id}};
  v.secrets = {{"accessKeyID", "S3RVER"}, {"secretAccessKey", "S3RVER"}};
  return v;
}

grpc::Status publish(v1::Node::Stub& node, const Volume& v) {
  grpc::ClientContext context;
  context.set_wait_for_ready(true);
  context.set_deadline(std::chrono::system_clock::now() + 120s);
  v1::NodePublishVolumeResponse reply;
  return node.NodePublishVolume(&context, v.request(), &reply);
}

grpc::Status unpublish(v1::Node::Stub& node, const Volume& v) {
  v1::NodeUnpublishVolumeRequest request;
  request.set_volume_id(v.id);
  request.set_target_path(v.target);
  grpc::ClientContext context;
  context.set_wait_for_ready(true);
  context.set_deadline(std::chrono::system_clock::now() + 120s);
  v1::NodeUnpublishVolumeResponse reply;
  return node.NodeUnpublishVolume(&context, request, &reply);
}

// Secret values in play; whatever a test prints goes through redact(), so a
// driver that leaks one fails the test without the value reaching its output.
std::vector<std::string> secret_values;

std::string redact(std::string text) {
  for (std::size_t i = 0; i < secret_values.size(); ++i) {
    const std::string& value = secret_values[i];
    for (auto at = text.find(value); at != std::string::npos; at = text.find(value, at)) {
      text.replace(at, value.size(), "<secret " + std::to_string(i) + ">");
    }
  }
  return text;
}

std::string describe(const grpc::Status& status) {
  return redact("status " + std::to_string(status.error_code()) + ": " + status.error_message());
}

::testing::AssertionResult succeeded(const grpc::Status& status) {
  if (status.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << describe(status);
}

// A bucket with objects in it, made through the S3 API.
void make_bucket(const std::string& bucket, const std::map<std::string, std::string>& objects) {
  const Ran made = s3("mb", {bucket});
  ASSERT_TRUE(made.ok()) << made.err;
  for (const auto& [key, body] : objects) {
    const Ran put = s3("put", {bucket, key}, body);
    ASSERT_TRUE(put.ok()) << put.err;
  }
}

// What the target's file reads on the node, or the error.
std::string read_at(const std::string& path) {
  const Ran cat = box_exec({"cat", path});
  return cat.ok() ? cat.out : "(cat failed: " + trim(cat.err) + ")";
}

// ---------------------------------------------------------------- the fixture

class NodeInABox : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    std::signal(SIGPIPE, SIG_IGN);
    if (socket_path.size() >= sizeof(sockaddr_un::sun_path)) {
      setup_error_ = "the driver's socket path " + socket_path + " is too long for a Unix socket; use a build " +
                     "directory with a shorter path";
      return;
    }
    const Ran up = run({tools + "/fixture", "up", work, ORVEX_E2E_NPM_DIR, ORVEX_E2E_DRIVER}, {}, 900s);
    std::cout << up.out << up.err;
    if (!up.ok()) {
      setup_error_ =
          "the node in a box did not come up (fixture up exited " + std::to_string(up.status) + "):\n" + up.err;
      return;
    }
    if (!start_guard()) {
      setup_error_ = "cannot start the teardown guard";
      run({tools + "/fixture", "down", work});
      return;
    }
    endpoint_url = trim(s3("url").out);
  }

  static void TearDownTestSuite() {
    const Ran down = run({tools + "/fixture", "down", work});
    if (guard_ > 0) {
      ::kill(guard_, SIGTERM);
      guard_ = -1;
    }
    if (!down.ok()) ADD_FAILURE() << "fixture down failed: " << down.err;
  }

 protected:
  void SetUp() override { ASSERT_TRUE(setup_error_.empty()) << setup_error_; }

  void TearDown() override {
    if (HasFailure()) {
      for (const auto& driver : drivers_) {
        std::cout << "--- driver log " << driver->out_path() << "\n" << redact(driver->out() + driver->err());
      }
    }
    drivers_.clear();
    secret_values.clear();
    if (setup_error_.empty()) reset_box();
  }

  // A driver that serves; killed, if still running, when the test ends.
  Driver& start_driver(const std::string& name) {
    drivers_.push_back(std::make_unique<Driver>(name));
    Driver& driver = *drivers_.back();
    EXPECT_TRUE(driver.started()) << "the driver process did not start in the box";
    EXPECT_TRUE(driver.serving()) << "the driver does not answer on " << socket_path;
    return driver;
  }

 private:
  // A process outside our process tree (CTest kills a timed-out test's whole
  // tree) that tears the box down once this process is gone, however it ends.
  static bool start_guard() {
    const Ran spawned = run({"setsid", "sh", "-c", "\"$0\" guard \"$1\" \"$2\" >>\"$1/logs/guard.log\" 2>&1 & echo $!",
                             tools + "/fixture", work, std::to_string(::getpid())});
    if (!spawned.ok() || trim(spawned.out).empty()) return false;
    guard_ = std::stoi(trim(spawned.out));
    return true;
  }

  static inline std::string setup_error_;
  static inline pid_t guard_ = -1;
  std::vector<std::unique_ptr<Driver>> drivers_;
};

// ---------------------------------------------------------------- scenarios

TEST_F(NodeInABox, PublishServesAPrefixBothWaysAndUnpublishLeavesNothing) {
  ASSERT_NO_FATAL_FAILURE(make_bucket(
      "e2e-prefix", {{"team/a/greeting.txt", "hello from the S3 API\n"}, {"outside.txt", "not under the prefix\n"}}));
  Driver& driver = start_driver("prefix");
  auto node = driver.node();
  Volume v = volume("pv-prefix", "e2e-prefix");
  v.context["prefix"] = "team";

  auto started = Clock::now();
  ASSERT_TRUE(succeeded(publish(*node, v)));
  const auto publish_time = Clock::now() - started;

  EXPECT_EQ(mounts_at(v.target), 1);
  EXPECT_EQ(box_exec({"ls", v.target}).out, "a\n") << "only what is under the prefix";
  EXPECT_EQ(read_at(v.target + "/a/greeting.txt"), "hello from the S3 API\n");
  const Ran write = in_box("printf 'written at the target\\n' >\"$1\"", {v.target + "/a/from-pod.txt"});
  ASSERT_TRUE(write.ok()) << write.err;
  EXPECT_EQ(s3("get", {"e2e-prefix", "team/a/from-pod.txt"}).out, "written at the target\n");
  const std::string unit = unit_of(v.target);
  EXPECT_EQ(orvex_units(), std::vector<std::string>{unit + ".service"});
  EXPECT_TRUE(contains(record_of(v.target, ".rec"), "arg=e2e-prefix/team/\n")) << "source handed to the mount program";

  started = Clock::now();
  ASSERT_TRUE(succeeded(unpublish(*node, v)));
  const auto unpublish_time = Clock::now() - started;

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
  Volume by_attribute = volume("pv-ro-attribute", "e2e-readonly");
  by_attribute.context["readOnly"] = "true";
  Volume by_mode = volume("pv-ro-mode", "e2e-readonly");
  by_mode.mode = v1::VolumeCapability::AccessMode::SINGLE_NODE_READER_ONLY;

  for (const Volume* v : {&by_attribute, &by_mode}) {
    SCOPED_TRACE(v->id);
    ASSERT_TRUE(succeeded(publish(*node, *v)));
    EXPECT_EQ(read_at(v->target + "/notes.txt"), "read me\n");
    const Ran write = in_box("echo x >\"$1\"", {v->target + "/new.txt"});
    EXPECT_NE(write.status, 0);
    EXPECT_TRUE(contains(write.err, "Read-only file system")) << write.err;
    EXPECT_TRUE(succeeded(unpublish(*node, *v)));
  }
  EXPECT_EQ(s3("ls", {"e2e-readonly"}).out, "notes.txt\n");
}

TEST_F(NodeInABox, MountsOutliveAKilledDriverAndTheNextOneAdoptsThem) {
  std::vector<Volume> volumes;
  std::map<std::string, std::string> objects;
  for (int i = 0; i < 3; ++i) {
    objects["vol-" + std::to_string(i) + "/file.txt"] = "volume " + std::to_string(i) + "\n";
    volumes.push_back(volume("pv-survive-" + std::to_string(i), "e2e-survive"));
    volumes.back().context["prefix"] = "vol-" + std::to_string(i);
  }
  ASSERT_NO_FATAL_FAILURE(make_bucket("e2e-survive", objects));

  Driver& first = start_driver("survive-first");
  {
    auto node = first.node();
    for (const Volume& v : volumes) ASSERT_TRUE(succeeded(publish(*node, v)));
  }
  first.signal(SIGKILL);
  const auto killed = first.wait();
  ASSERT_TRUE(killed) << "the driver did not die";
  EXPECT_EQ(exit_code(*killed), -SIGKILL);

  // Nobody serves the socket now; the mounts must not care.
  for (std::size_t i = 0; i < volumes.size(); ++i) {
    EXPECT_EQ(read_at(volumes[i].target + "/file.txt"), "volume " + std::to_string(i) + "\n");
  }
  EXPECT_EQ(orvex_units().size(), volumes.size());

  Driver& second = start_driver("survive-second");
  auto node = second.node();
  for (const Volume& v : volumes) EXPECT_TRUE(succeeded(publish(*node, v)));
  EXPECT_EQ(count_of(second.out(), "already mounted; nothing to do"), volumes.size());
  EXPECT_FALSE(contains(second.out(), "launching orvex mount")) << "a live mount was mounted again";
  for (std::size_t i = 0; i < volumes.size(); ++i) {
    EXPECT_EQ(mounts_at(volumes[i].target), 1);
    EXPECT_EQ(read_at(volumes[i].target + "/file.txt"), "volume " + std::to_string(i) + "\n");
  }

  for (const Volume& v : volumes) EXPECT_TRUE(succeeded(unpublish(*node, v)));
  EXPECT_EQ(orvex_units(), std::vector<std::string>{});
  for (const Volume& v : volumes) {
    EXPECT_EQ(mounts_at(v.target), 0);
    EXPECT_FALSE(exists(v.target));
  }
}

TEST_F(NodeInABox, SigtermDuringAPublishAnswersItThenExitsCleanly) {
  ASSERT_NO_FATAL_FAILURE(make_bucket("e2e-sigterm", {{"file.txt", "still here\n"}}));
  Driver& driver = start_driver("sigterm");
  auto node = driver.node();
  const Volume v = volume("pv-sigterm", "e2e-sigterm");

  auto reply = std::async(std::launch::async, [&node, vp = &v] { return publish(*node, *vp); });
  ASSERT_TRUE(driver.wait_for_output("launching orvex mount")) << "the publish never started";
  driver.signal(SIGTERM);
  ASSERT_EQ(reply.wait_for(120s), std::future_status::ready);
  EXPECT_TRUE(succeeded(reply.get()));
  const auto status = driver.wait();
  ASSERT_TRUE(status) << "the driver did not exit";
  EXPECT_EQ(exit_code(*status), 0);
  EXPECT_FALSE(exists(socket_path)) << "socket left behind";
  const std::string log = driver.out();
  EXPECT_LT(log.find("shutdown signal received"), log.find("mount is ready"))
      << "the signal did not arrive while the publish was in flight:\n"
      << log;

  EXPECT_EQ(read_at(v.target + "/file.txt"), "still here\n");
  Driver& next = start_driver("sigterm-next");
  EXPECT_TRUE(succeeded(unpublish(*next.node(), v)));
  EXPECT_EQ(orvex_units(), std::vector<std::string>{});
}

// Kills the FUSE server behind `target` (the main process of its unit, by its
// PID in the box) and waits until the target reports the dead connection.
void kill_mount_program(const std::string& target) {
  const std::string unit = unit_of(target);
  const std::string pid = trim(box_exec({"systemctl", "show", "-p", "MainPID", "--value", unit + ".service"}).out);
  ASSERT_NE(pid, "0") << unit;
  ASSERT_EQ(box_exec({"cat", "/proc/" + pid + "/comm"}).out, "s3fs\n") << "the unit's main process";
  ASSERT_TRUE(box_exec({"kill", "-KILL", pid}).ok());
  Ran stat;
  for (const auto deadline = Clock::now() + 10s; Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    stat = box_exec({"stat", target});
    if (!stat.ok()) break;
  }
  ASSERT_TRUE(contains(stat.err, "Transport endpoint is not connected")) << stat.err;
}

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

// ---- orvex-csi-inspect

// The inspector as an operator runs it with kubectl exec: in the driver's
// namespaces, with the driver's settings.
Ran inspect(const std::vector<std::string>& args, const std::string& orvex_path = bin_dir + "/orvex-standin") {
  std::vector<std::string> argv = {tools + "/box", "driver", box_dir, "--", bin_dir + "/orvex-csi-inspect"};
  const std::vector<std::string> settings = {"--kubelet-dir", kubelet,      "--orvex-path",
                                             orvex_path,      "--endpoint", "unix://" + socket_path};
  argv.insert(argv.end(), settings.begin(), settings.end());
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

std::string pod_of(const Volume& v) { return "pod-" + v.id; }

// The value after `label` on its line of `why` output.
std::string field(const std::string& out, const std::string& label) {
  const auto at = out.find("\n" + label);
  if (at == std::string::npos && !out.starts_with(label)) return "(no " + label + " line)";
  const std::size_t start = at == std::string::npos ? label.size() : at + 1 + label.size();
  const std::string rest = out.substr(start, out.find('\n', start) - start);
  return rest.substr(std::min(rest.size(), rest.find_first_not_of(' ')));
}

TEST_F(NodeInABox, InspectExplainsALiveAStaleAndAFailedMount) {
  std::filesystem::copy_file(ORVEX_E2E_INSPECT, bin_dir + "/orvex-csi-inspect",
                             std::filesystem::copy_options::overwrite_existing);
  ASSERT_NO_FATAL_FAILURE(make_bucket("e2e-inspect", {{"file.txt", "inspected\n"}}));
  Driver& driver = start_driver("inspect");
  auto node = driver.node();
  const Volume live = volume("pv-inspect-live", "e2e-inspect");
  const Volume stale = volume("pv-inspect-stale", "e2e-inspect");
  Volume failed = volume("pv-inspect-failed", "e2e-inspect");
  failed.secrets["secretAccessKey"] = "not-the-secret-key";
  secret_values = {"not-the-secret-key"};

  ASSERT_TRUE(succeeded(publish(*node, live)));
  ASSERT_TRUE(succeeded(publish(*node, stale)));
  ASSERT_NO_FATAL_FAILURE(kill_mount_program(stale.target));
  ASSERT_EQ(publish(*node, failed).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  const std::string live_unit = unit_of(live.target);
  const std::string stale_unit = unit_of(stale.target);
  const std::string failed_unit = unit_of(failed.target);

  std::vector<Ran> outputs;
  // status: the live mount is healthy, the stale one is flagged, the failed
  // one left nothing behind but its journal.
  const Ran status = outputs.emplace_back(inspect({"status", "--json"}));
  EXPECT_EQ(status.status, 1) << "a flagged entry\n" << status.err;
  EXPECT_TRUE(contains(status.out, "{\"unit\":\"" + live_unit + "\",\"target\":\"" + live.target + "\",\"pod_uid\":\"" +
                                       pod_of(live) + "\",\"volume\":\"" + live.id +
                                       "\",\"mount\":\"live\",\"unit_state\":\"active\",\"since\":\""))
      << status.out;
  EXPECT_TRUE(contains(status.out, "{\"unit\":\"" + stale_unit + "\",\"target\":\"" + stale.target +
                                       "\",\"pod_uid\":\"" + pod_of(stale) + "\",\"volume\":\"" + stale.id +
                                       "\",\"mount\":\"stale\",\"unit_state\":\"gone\",\"since\":null,"
                                       "\"flags\":[\"stale\",\"no-unit\"]}"))
      << status.out;
  EXPECT_EQ(count_of(status.out, "\"unit\":"), 2u) << status.out;
  const Ran text = outputs.emplace_back(inspect({"status"}));
  EXPECT_TRUE(contains(text.out, "MOUNT  ")) << text.out;
  EXPECT_TRUE(contains(text.out, "2 entries, 1 flagged.")) << text.out;
  EXPECT_FALSE(contains(text.out, "\x1b")) << "no colour off a terminal";

  // why: the failed mount's reason comes from the journal, though its unit
  // is gone; the pod UID finds it too.
  for (const std::string& subject : {failed.target, pod_of(failed)}) {
    SCOPED_TRACE(subject);
    const Ran why = outputs.emplace_back(inspect({"why", subject}));
    EXPECT_EQ(why.status, 0) << why.out << why.err;
    EXPECT_EQ(field(why.out, "Unit:"), failed_unit + ".service") << why.out;
    EXPECT_EQ(field(why.out, "Mount:"), "not-mounted") << why.out;
    EXPECT_TRUE(field(why.out, "Unit state:").starts_with("gone")) << why.out;
    EXPECT_TRUE(contains(why.out, "refused: HTTP 403 SignatureDoesNotMatch")) << why.out;
  }
  const Ran why_live = outputs.emplace_back(inspect({"why", live_unit + ".service", "--json"}));
  EXPECT_EQ(why_live.status, 0) << why_live.err;
  EXPECT_TRUE(contains(why_live.out,
                       "\"mount\":\"live\",\"unit_state\":\"active\",\"sub_state\":\"running\","
                       "\"result\":\"success\",\"main_exit\":\"\""))
      << why_live.out;
  EXPECT_TRUE(contains(why_live.out, "serving bucket e2e-inspect at " + live.target)) << why_live.out;
  const Ran why_stale = outputs.emplace_back(inspect({"why", stale_unit}));
  EXPECT_EQ(field(why_stale.out, "Mount:"), "stale") << why_stale.out;
  const Ran why_nothing = outputs.emplace_back(inspect({"why", "no-such-pod"}));
  EXPECT_EQ(why_nothing.status, 1) << why_nothing.out;

  // check: this box is fit; a wrong program path is not.
  const Ran check = outputs.emplace_back(inspect({"check"}));
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(count_of(check.out, "PASS  "), 6u) << check.out;
  EXPECT_TRUE(contains(check.out, "PID 1 is systemd 252")) << check.out;
  const Ran unfit = outputs.emplace_back(inspect({"check", "--json"}, bin_dir + "/no-such-program"));
  EXPECT_EQ(unfit.status, 1) << unfit.out;
  EXPECT_TRUE(contains(unfit.out, "{\"name\":\"mount program\",\"verdict\":\"fail\"")) << unfit.out;
  EXPECT_EQ(count_of(unfit.out, "\"verdict\":\"pass\""), 5u) << unfit.out;

  for (const Ran& out : outputs) {
    EXPECT_FALSE(contains(out.out + out.err, "not-the-secret-key")) << "a secret in the inspector's output";
    EXPECT_FALSE(contains(out.out + out.err, "S3RVER")) << "a credential in the inspector's output";
  }
  // It changed nothing.
  EXPECT_EQ(orvex_units(), std::vector<std::string>{live_unit + ".service"});
  EXPECT_EQ(read_at(live.target + "/file.txt"), "inspected\n");

  EXPECT_TRUE(succeeded(unpublish(*node, live)));
  EXPECT_TRUE(succeeded(unpublish(*node, stale)));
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
  const auto waiting = out.find("mount not in the table yet; waiting for the table to change target=" + v.target);
  ASSERT_NE(waiting, std::string::npos) << "the mount was there at the first check; nothing was waited for";
  EXPECT_NE(out.find("mount is ready target=" + v.target, waiting), std::string::npos);
  EXPECT_EQ(read_at(v.target + "/file.txt"), "woken\n");
  EXPECT_TRUE(succeeded(unpublish(*node, v)));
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

TEST_F(NodeInABox, TwentyConcurrentPublishesAllMountAndAllUnmount) {
  ASSERT_NO_FATAL_FAILURE(make_bucket("e2e-many", {{"shared.txt", "one bucket, many targets\n"}}));
  Driver& driver = start_driver("many");
  auto node = driver.node();
  std::vector<Volume> volumes;
  for (int i = 0; i < 20; ++i) volumes.push_back(volume("pv-many-" + std::to_string(i), "e2e-many"));

  std::vector<std::future<grpc::Status>> published;
  for (const Volume& v : volumes)
    published.push_back(std::async(std::launch::async, [&node, vp = &v] { return publish(*node, *vp); }));
  for (std::size_t i = 0; i < volumes.size(); ++i) EXPECT_TRUE(succeeded(published[i].get())) << volumes[i].id;

  std::vector<std::string> files;
  for (const Volume& v : volumes) files.push_back(v.target + "/shared.txt");
  const Ran read = in_box(R"(for f; do cat "$f" || echo "unreadable: $f"; done)", files);
  std::string expected;
  for (std::size_t i = 0; i < volumes.size(); ++i) expected += "one bucket, many targets\n";
  EXPECT_EQ(read.out, expected) << read.err;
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
  const std::string pv_name = "pv-" + std::string(250, 'x');
  Volume v = volume("pv-long-name", "e2e-long-name");
  v.target = kubelet + "/pods/7c9e6679-7425-40de-944b-e07fc1f90ae7/volumes/kubernetes.io~csi/" + pv_name + "/mount";

  ASSERT_TRUE(succeeded(publish(*node, v)));
  EXPECT_EQ(read_at(v.target + "/file.txt"), "long names too\n");
  const std::string unit = unit_of(v.target);
  EXPECT_EQ(unit.size() + 8, 254u);
  EXPECT_TRUE(contains(box_exec({"journalctl", "-u", unit + ".service", "-o", "cat", "--no-pager"}).out,
                       "serving bucket e2e-long-name"))
      << "the unit's journal is empty";
  EXPECT_TRUE(succeeded(unpublish(*node, v)));
  EXPECT_EQ(orvex_units(), std::vector<std::string>{});
  EXPECT_FALSE(exists(v.target));
}

// ---- secrets

std::string random_hex(std::size_t digits) {
  std::random_device random;
  std::string text;
  while (text.size() < digits) text += "0123456789abcdef"[random() % 16];
  return text;
}

std::string sha256(const std::string& value) { return run({"sha256sum"}, value).out.substr(0, 64); }

// Every process's command line, read again and again from the machine's
// /proc (the box's processes are among them) until stopped.
class CmdlineSampler {
 public:
  explicit CmdlineSampler(std::vector<std::string> secrets) : secrets_(std::move(secrets)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        for (const pid_t pid : all_pids()) inspect(pid);
        ++rounds_;
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  ~CmdlineSampler() { stop(); }

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::set<std::string> leaks;  // "secret N found in pid P (comm) cmdline"
  std::set<std::string> seen;   // program names of interest that were caught running
  int rounds() const { return rounds_; }

 private:
  void inspect(pid_t pid) {
    std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmdline.empty()) return;
    for (const char* program : {"systemd-run", "s3fs", "orvex-standin"}) {
      if (contains(cmdline, program)) seen.insert(program);
    }
    for (std::size_t i = 0; i < secrets_.size(); ++i) {
      if (!contains(cmdline, secrets_[i])) continue;
      const auto stat = proc_stat(pid);
      leaks.insert("secret " + std::to_string(i) + " found in pid " + std::to_string(pid) + " (" +
                   (stat ? stat->comm : "?") + ") cmdline");
    }
  }

  std::vector<std::string> secrets_;
  std::atomic<bool> stop_ = false;
  std::atomic<int> rounds_ = 0;
  std::thread thread_;
};

// Files under `root` that hold any of `secrets`; names only.
std::vector<std::string> files_holding(const std::string& root, const std::vector<std::string>& secrets,
                                       const std::set<std::string>& allowed) {
  std::vector<std::string> found;
  std::error_code ignored;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (!it->is_regular_file(ignored) || allowed.contains(it->path().string())) continue;
    const std::string text = read_file(it->path());
    for (const auto& secret : secrets) {
      if (contains(text, secret)) found.push_back(it->path().string());
    }
  }
  return found;
}

TEST_F(NodeInABox, SecretsReachTheMountProgramAndNothingElse) {
  // Characters a shell, an environment file or a unit file would take for
  // syntax: the hashes below show whether they arrived byte for byte.
  // A leak is looked for by each value's random core, which any part of it
  // that escaped would carry.
  const std::vector<std::string> cores = {"E2EAK" + random_hex(15), "e2e-secret-" + random_hex(32),
                                          "e2e-token-" + random_hex(32)};
  const std::string access_key = cores[0];
  const std::string secret_key = cores[1] + R"( "q" \b $HOME ${X} `id` 'a' %n #;=)";
  const std::string session_token = cores[2] + R"(/+="\$x%i)";
  const std::vector<std::string> secrets = {access_key, secret_key, session_token};
  secret_values = {access_key, secret_key, session_token, cores[1], cores[2]};
  const Ran key = s3("key", {}, access_key + "\n" + secret_key + "\n");
  ASSERT_TRUE(key.ok()) << key.err;
  ASSERT_NO_FATAL_FAILURE(make_bucket("e2e-secrets", {{"file.txt", "behind fake keys\n"}}));

  Driver& driver = start_driver("secrets");
  auto node = driver.node();
  std::vector<Volume> volumes;
  for (int i = 0; i < 4; ++i) {
    volumes.push_back(volume("pv-secret-" + std::to_string(i), "e2e-secrets"));
    volumes.back().secrets = {
        {"accessKeyID", access_key}, {"secretAccessKey", secret_key}, {"sessionToken", session_token}};
  }

  CmdlineSampler sampler(cores);
  std::vector<std::future<grpc::Status>> published;
  for (const Volume& v : volumes)
    published.push_back(std::async(std::launch::async, [&node, vp = &v] { return publish(*node, *vp); }));
  for (auto& reply : published) EXPECT_TRUE(succeeded(reply.get()));
  for (const Volume& v : volumes) EXPECT_EQ(read_at(v.target + "/file.txt"), "behind fake keys\n") << v.id;

  // What systemd keeps of a unit: its transient unit file on the node's /run
  // (world-readable) and its properties (`systemctl show`, for any user).
  const Ran unit_files = in_box(R"(for f in /run/systemd/transient/*; do printf '== %s\n' "$f"; cat "$f"; done)");
  ASSERT_TRUE(contains(unit_files.out, unit_of(volumes[0].target))) << "no transient unit file seen";
  for (std::size_t i = 0; i < cores.size(); ++i) {
    EXPECT_FALSE(contains(unit_files.out, cores[i])) << "secret " << i << " found in /run/systemd/transient";
    for (const Volume& v : volumes) {
      const Ran shown = box_exec({"systemctl", "show", unit_of(v.target) + ".service"});
      EXPECT_FALSE(contains(shown.out, cores[i])) << "secret " << i << " found in systemctl show of " << v.id;
    }
  }

  std::vector<std::future<grpc::Status>> unpublished;
  for (const Volume& v : volumes) {
    unpublished.push_back(std::async(std::launch::async, [&node, vp = &v] { return unpublish(*node, *vp); }));
  }
  for (auto& reply : unpublished) EXPECT_TRUE(succeeded(reply.get()));
  sampler.stop();

  EXPECT_EQ(sampler.leaks, std::set<std::string>{});
  EXPECT_EQ(sampler.seen, (std::set<std::string>{"orvex-standin", "s3fs", "systemd-run"}))
      << "the sampling (" << sampler.rounds() << " rounds) missed the launches";
  for (std::size_t i = 0; i < cores.size(); ++i) {
    EXPECT_FALSE(contains(driver.out(), cores[i])) << "secret " << i << " found in the driver's stdout";
    EXPECT_FALSE(contains(driver.err(), cores[i])) << "secret " << i << " found in the driver's stderr";
  }
  EXPECT_EQ(files_holding(work, cores, {s3_dir + "/keys"}), std::vector<std::string>{});

  const std::string hashes = "access_key_sha256=" + sha256(access_key) + "\nsecret_key_sha256=" + sha256(secret_key) +
                             "\nsession_token_sha256=" + sha256(session_token) + "\n";
  for (const Volume& v : volumes) {
    EXPECT_TRUE(contains(record_of(v.target, ".rec"), hashes)) << v.id << ": the mount program got other values";
  }
}


// ---- hostile values on their way to systemd

// The arguments the stand-in recorded for `target`, in order.
std::vector<std::string> recorded_args(const std::string& target) {
  std::vector<std::string> args;
  std::istringstream lines(record_of(target, ".rec"));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("arg=")) args.push_back(line.substr(4));
  }
  return args;
}

TEST_F(NodeInABox, DollarsInEveryValueReachTheMountProgramByteForByte) {
  // With X set for every unit, an argument that systemd expanded would show
  // "expanded"; a lone or trailing $ would vanish; $$ would lose one $.
  ASSERT_TRUE(box_exec({"systemctl", "set-environment", "X=expanded"}).ok());
  ASSERT_NO_FATAL_FAILURE(make_bucket("e2e-dollar", {{"$X/file.txt", "dollars kept\n"}}));
  Driver& driver = start_driver("dollar");
  Volume v = volume("pv-dollar", "e2e-dollar");
  v.target = kubelet + "/pods/p$X/volumes/kubernetes.io~csi/${X}$$/mount";
  v.context["prefix"] = "$X";
  v.context["localDir"] = kubelet + "/plugins/orvex/staging/$X/${X}";
  v.context["agent"] = "a $X ${X} $$ $ b$";
  v.context["metadataTtl"] = "$ORVEX_SECRET_KEY";
  // s3fs insists on reading the CA file it is given, even over plain http.
  v.context["tlsCaFile"] = kubelet + "/ca-$X/${ORVEX_SECRET_KEY}$";
  std::filesystem::create_directories(kubelet + "/ca-$X");
  std::ofstream(v.context["tlsCaFile"]) << read_file("/etc/ssl/certs/ca-certificates.crt");
  const grpc::Status status = publish(*driver.node(), v);
  box_exec({"systemctl", "unset-environment", "X"});
  const std::vector<std::string> expected = {
      "e2e-dollar/$X/", v.target, "-f", "--local", v.context["localDir"], "--endpoint-url", endpoint_url, "--region",
      "us-east-1", "--agent", "a $X ${X} $$ $ b$", "--metadata-ttl", "$ORVEX_SECRET_KEY", "--tls-ca-file",
      kubelet + "/ca-$X/${ORVEX_SECRET_KEY}$"};
  EXPECT_EQ(recorded_args(v.target), expected);
  EXPECT_TRUE(succeeded(status));
  EXPECT_EQ(read_at(v.target + "/file.txt"), "dollars kept\n");
  EXPECT_TRUE(succeeded(unpublish(*driver.node(), v)));
  std::filesystem::remove_all(kubelet + "/ca-$X");
}

TEST_F(NodeInABox, ANewlineCannotWriteIntoTheUnitFile) {
  Driver& driver = start_driver("unit-file");
  // What a pod author once turned into a root command on the node.
  const std::string injection = "data\n[Service]\nExecStopPost=/bin/sh -c \"id > /run/pwned\"\n#";
  Volume v = volume("pv-inject", injection);
  v.context.erase("localDir");
  v.context["csi.storage.k8s.io/ephemeral"] = "true";
  const grpc::Status status = publish(*driver.node(), v);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << describe(status);
  EXPECT_EQ(status.error_message(),
            "invalid argument: bucketName must not contain a control character, got "
            "\"data\\n[Service]\\nExecStopPost=/bin/sh -c \\\"id > /run/pwned\\\"\\n#\"");
  EXPECT_EQ(orvex_units(), std::vector<std::string>{});
  // The refusal is logged, and the value cannot start a line of its own there.
  std::istringstream log(driver.out());
  for (std::string line; std::getline(log, line);) {
    EXPECT_TRUE(line.starts_with("20")) << "a log line that is not a record: " << line;
  }
  EXPECT_TRUE(contains(driver.out(), "data\\n[Service]\\nExecStopPost")) << driver.out();

  // A value longer than one argument can be is refused before it reaches
  // systemd-run, where the kernel would refuse the launch.
  Volume long_value = volume("pv-long-value", "e2e-long-value");
  long_value.context["region"] = std::string(200000, 'r');
  const grpc::Status too_long = publish(*driver.node(), long_value);
  EXPECT_EQ(too_long.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << describe(too_long);
  EXPECT_EQ(too_long.error_message(),
            "invalid argument: region is too long: 200000 bytes, more than one command-line argument holds");
  EXPECT_EQ(orvex_units(), std::vector<std::string>{});

  // Were such a value to get past the checks, the description made from the
  // unit name alone still keeps it out of the unit file's directives. Run the
  // command line the driver builds, with the value among the arguments.
  const std::string unit = "orvex-e2e-injection-0000000000000000";
  const auto argv = systemd::systemd_run_argv(unit, "", {}, "/bin/sh", {"-c", "exec sleep 600", "sh", injection});
  ASSERT_TRUE(box_exec(argv).ok());
  const Ran file = box_exec({"cat", "/run/systemd/transient/" + unit + ".service"});
  ASSERT_TRUE(file.ok()) << file.err;
  std::istringstream lines(file.out);
  int service_sections = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(line.starts_with("ExecStopPost")) << file.out;
    EXPECT_FALSE(line.starts_with("#") && line != "#" && !line.starts_with("# This is a transient unit")) << file.out;
    if (line == "[Service]") ++service_sections;
  }
  EXPECT_EQ(service_sections, 1) << file.out;
  EXPECT_TRUE(contains(file.out, "\nDescription=Orvex mount " + unit + "\n")) << file.out;
  // Reloading reads the file again; stopping would run an injected ExecStopPost.
  ASSERT_TRUE(box_exec({"systemctl", "daemon-reload"}).ok());
  box_exec({"systemctl", "stop", unit + ".service"});
  EXPECT_FALSE(box_exec({"test", "-e", "/run/pwned"}).ok()) << "the injected command ran";
}

TEST_F(NodeInABox, ARestartedUnitNeverStartsWithAnotherPublishsCredentials) {
  // Two key pairs, each accepted by the S3 endpoint.
  const std::string key_a = "E2EA" + random_hex(16), secret_a = "e2e-a-" + random_hex(32);
  const std::string key_b = "E2EB" + random_hex(16), secret_b = "e2e-b-" + random_hex(32);
  secret_values = {secret_a, secret_b};
  ASSERT_TRUE(s3("key", {}, key_a + "\n" + secret_a + "\n").ok());
  ASSERT_TRUE(s3("key", {}, key_b + "\n" + secret_b + "\n").ok());
  ASSERT_NO_FATAL_FAILURE(make_bucket("e2e-restart", {{"file.txt", "a's bucket\n"}}));
  Driver& driver = start_driver("restart");
  auto node = driver.node();

  Volume a = volume("pv-restart-a", "e2e-restart");
  a.secrets = {{"accessKeyID", key_a}, {"secretAccessKey", secret_a}};
  ASSERT_TRUE(succeeded(publish(*node, a)));
  const std::string unit_a = unit_of(a.target);

  // B's mount program waits on an endpoint that accepts and never answers,
  // so B's publish is waiting for its mount while A's unit restarts.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent, 16), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  Volume b = volume("pv-restart-b", "e2e-restart");
  b.context["endpointUrl"] = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  b.secrets = {{"accessKeyID", key_b}, {"secretAccessKey", secret_b}};
  auto waiting = std::async(std::launch::async, [&node, &b] { return publish(*node, b); });
  for (const auto deadline = Clock::now() + 10s; record_base(b.target).empty() && Clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(record_base(b.target).empty()) << "B's mount program never started";

  const std::string record_a = record_of(a.target, ".rec");
  const Ran restart = box_exec({"systemctl", "restart", unit_a + ".service"});
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(restart.ok()) << "A's unit restarted without its credentials file";
  const std::string after = record_of(a.target, ".rec");
  EXPECT_FALSE(contains(after, sha256(secret_b))) << "A's mount program ran with B's secret key";
  EXPECT_TRUE(after == record_a || contains(after, sha256(secret_a))) << redact(after);
  EXPECT_EQ(waiting.get().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  ::close(silent);
  EXPECT_TRUE(succeeded(unpublish(*node, a)));
  EXPECT_TRUE(succeeded(unpublish(*node, b)));
  // Nothing of either publish's credentials is left behind in the driver's
  // tmpfs.
  EXPECT_EQ(box_exec({"sh", "-c", "ls /dev/shm | grep orvex-credentials"}).out, "");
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

}  // namespace
}  // namespace orvex::e2e
