#include "node_in_a_box.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "http_get.h"

namespace orvex::e2e {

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
  // Counts occurrences that do not overlap, resuming after each match: "aaaa" holds "aa" twice,
  // not three times.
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

std::optional<ProcStat> proc_stat(pid_t pid) {
  // The name sits between the first '(' and the last ')', because it may itself hold spaces or
  // parentheses. Splitting on spaces alone would misnumber every later field.
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  ProcStat stat;
  stat.comm = text.substr(open + 1, close - open - 1);
  // close + 2 skips ") ", so fields[0] is field 3 (state), fields[1] is field 4 (parent PID) and
  // fields[19] is field 22 (start time in clock ticks).
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> fields;  // from field 3 (state) on
  for (std::string field; rest >> field;) fields.push_back(field);
  // A vanished process leaves no parentheses or too few fields, so the result is nullopt rather
  // than a throw from stoi.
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
    // Only all-digit names are processes, so ".", ".." and entries such as "self" are skipped.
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

Ran in_box(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> command = {"sh", "-c", script, "sh"};
  command.insert(command.end(), args.begin(), args.end());
  return box_exec(command);
}

Ran s3(const std::string& action, const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> argv = {tools + "/s3", action, s3_dir};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, input);
}

// Counts every mount stacked on `target`, so a dead mount that was covered by a new one gives 2,
// not 1.
int mounts_at(const std::string& target) {
  const Ran table = box_exec({"cat", "/proc/self/mountinfo"});
  int n = 0;
  std::istringstream lines(table.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string field;
    // Reads five fields and leaves the fifth, the mount point, in `field`; a shorter line leaves
    // its last field there instead.
    for (int i = 0; i < 5 && fields >> field; ++i) {
    }
    if (field == target) ++n;
  }
  return n;
}

std::vector<std::string> orvex_units() {
  const Ran listed = box_exec({"systemctl", "list-units", "--all", "--plain", "--no-legend", "--no-pager", "orvex-*"});
  std::vector<std::string> units;
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    // The first field that starts with "orvex-" is the unit name, whatever columns come before it.
    for (std::string field; fields >> field;) {
      if (field.starts_with("orvex-")) {
        units.push_back(field);
        break;
      }
    }
  }
  return units;
}

std::string record_base(const std::string& target) {
  std::error_code ignored;
  // A missing record directory yields no entries, and the error is ignored. Among several records
  // naming the same target, the first in directory order wins.
  for (const auto& entry : std::filesystem::directory_iterator(box_dir + "/record", ignored)) {
    const std::string path = entry.path();
    if (path.ends_with(".rec") && contains(read_file(path), "\narg=" + target + "\n")) {
      // Drops ".rec" so callers can append ".rec" or ".log" to the same base.
      return path.substr(0, path.size() - 4);
    }
  }
  return {};
}

std::string record_of(const std::string& target, const std::string& suffix) {
  const std::string base = record_base(target);
  return base.empty() ? std::string() : read_file(base + suffix);
}

std::string unit_of(const std::string& target) {
  const std::string record = record_of(target, ".rec");
  const auto at = record.find("unit=");
  // The record must begin with "unit=". Otherwise a readable placeholder is returned, so an
  // assertion message shows what was missing instead of an empty name.
  if (at != 0) return "(no unit recorded for " + target + ")";
  std::string unit = record.substr(5, record.find('\n') - 5);
  // "unit=orvex-abc.service\n…" gives "orvex-abc". Callers append ".service" themselves.
  return unit.ends_with(".service") ? unit.substr(0, unit.size() - 8) : unit;
}

void reset_box() {
  // Stops every orvex-* unit and clears their failed state, then lazily unmounts each FUSE mount
  // whose mount point ($5) lies under the kubelet directory. The fstype is the field after the "-"
  // separator. umount -l detaches even a mount whose daemon is dead. The final `true` makes the
  // script succeed whatever the loop did.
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

void kill_mount_program(const std::string& target) {
  const std::string unit = unit_of(target);
  const std::string pid = trim(box_exec({"systemctl", "show", "-p", "MainPID", "--value", unit + ".service"}).out);
  ASSERT_NE(pid, "0") << unit;
  // Checks the main process's name before the SIGKILL, so some other process never gets the
  // signal.
  ASSERT_EQ(box_exec({"cat", "/proc/" + pid + "/comm"}).out, "s3fs\n") << "the unit's main process";
  ASSERT_TRUE(box_exec({"kill", "-KILL", pid}).ok());
  Ran stat;
  // Polls stat every 50 ms for up to 10 s. A dead FUSE daemon leaves the mount in place, and stat
  // then fails with "Transport endpoint is not connected". If stat never fails, stat.err stays
  // empty and the assertion below fails.
  for (const auto deadline = Clock::now() + 10s; Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    stat = box_exec({"stat", target});
    if (!stat.ok()) break;
  }
  ASSERT_TRUE(contains(stat.err, "Transport endpoint is not connected")) << stat.err;
}

// ---------------------------------------------------------------- the driver

namespace {

std::string log_dir(const std::string& name) {
  const std::string dir = work + "/logs/" + name;
  std::filesystem::create_directories(dir);
  return dir;
}

std::vector<std::string> driver_args(const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"--endpoint",    "unix://" + socket_path, "--node-id",    "e2e-node",
                                   "--use-nsenter", "true",                  "--orvex-path", bin_dir + "/orvex-standin"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

}  // namespace

Driver::Driver(const std::string& name, const std::vector<std::string>& extra_args)
    : launcher_(
          test_support::DriverOptions{.args = driver_args(extra_args),
                                      .env = {{"NO_COLOR", "1"},
                                              {"ORVEX_HARDEN_UNITS", "true"},
                                              {"ORVEX_LOG", "info,orvex_csi_driver::mounter=debug"},
                                              {"ORVEX_METRICS_ADDRESS", "127.0.0.1:0"}},
                                      .prefix = {tools + "/box", "driver", box_dir, "--"},
                                      .binary = bin_dir + "/orvex-csi-driver"},
          log_dir(name)) {
  // nsenter forks, the child execs unshare, which execs the driver.
  for (const auto deadline = Clock::now() + 20s; Clock::now() < deadline && pid_ < 0;) {
    for (const pid_t pid : all_pids()) {
      const auto stat = proc_stat(pid);
      // The kernel cuts a process name to 15 characters, so "orvex-csi-driver" appears as
      // "orvex-csi-drive". The start time is kept so a later process reusing the PID is not
      // mistaken for the driver.
      if (stat && stat->ppid == launcher_.pid() && stat->comm == "orvex-csi-drive") {
        pid_ = pid;
        start_ = stat->start;
      }
    }
    // Polls every 10 ms for up to 20 s. If no driver appears, pid_ stays negative and alive() is
    // false.
    if (pid_ < 0) std::this_thread::sleep_for(10ms);
  }
}

Driver::~Driver() {
  // Only a process whose start time still matches gets the SIGKILL, never a newer one with the
  // same PID.
  if (alive()) ::kill(pid_, SIGKILL);
}

bool Driver::alive() const {
  if (pid_ < 0) return false;
  const auto stat = proc_stat(pid_);
  return stat && stat->start == start_;
}

void Driver::signal(int number) const {
  if (alive()) ::kill(pid_, number);
}

bool Driver::wait_for_output(const std::string& text, std::chrono::milliseconds limit) const {
  for (const auto deadline = Clock::now() + limit; !contains(out(), text);) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string scrape_metrics(const Driver& driver) {
  std::smatch port;
  const std::string out = driver.out();
  // Without the log line there is no port, and the empty result makes any metric check fail.
  if (!std::regex_search(out, port, std::regex("serving metrics address=127\\.0\\.0\\.1:(\\d+)\n"))) return "";
  return test_support::http_body(test_support::http_get(std::stoi(port[1]), "/metrics"));
}

bool Driver::serving() const {
  if (!wait_for_output("orvex-csi-driver listening")) return false;
  auto identity = v1::Identity::NewStub(test_support::connect(socket_path));
  grpc::ClientContext context;
  // wait_for_ready makes the Probe wait, up to 30 s, for the socket to accept instead of failing
  // at once.
  context.set_wait_for_ready(true);
  context.set_deadline(std::chrono::system_clock::now() + 30s);
  v1::ProbeResponse reply;
  return identity->Probe(&context, v1::ProbeRequest(), &reply).ok();
}

std::unique_ptr<v1::Node::Stub> Driver::node() const { return v1::Node::NewStub(test_support::connect(socket_path)); }

// ---------------------------------------------------------------- volumes

std::string endpoint_url;

v1::NodePublishVolumeRequest Volume::request() const {
  auto request = test_support::publish_request(id, target, context, secrets);
  request.mutable_volume_capability()->mutable_access_mode()->set_mode(mode);
  return request;
}

Volume volume(const std::string& id, const std::string& bucket) {
  Volume v;
  v.id = id;
  // Laid out like a kubelet pod volume path, under the box's kubelet directory, so reset_box's
  // prefix match covers it.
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
  // Both calls wait for the channel and allow 120 s, longer than the driver's own probe and
  // host-command bounds set in the tests.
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

std::vector<std::string> secret_values;

std::string redact(std::string text) {
  for (std::size_t i = 0; i < secret_values.size(); ++i) {
    const std::string& value = secret_values[i];
    for (auto at = text.find(value); at != std::string::npos; at = text.find(value, at)) {
      // Each value is labelled by its index, so the first in secret_values becomes "<secret 0>".
      // Searching resumes at the replaced position.
      text.replace(at, value.size(), "<secret " + std::to_string(i) + ">");
    }
  }
  return text;
}

std::string describe(const grpc::Status& status) {
  // The status code is printed as its number, and the text is redacted so failure messages never
  // carry a test's secret.
  return redact("status " + std::to_string(status.error_code()) + ": " + status.error_message());
}

::testing::AssertionResult succeeded(const grpc::Status& status) {
  if (status.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << describe(status);
}

void make_bucket(const std::string& bucket, const std::map<std::string, std::string>& objects) {
  const Ran made = s3("mb", {bucket});
  ASSERT_TRUE(made.ok()) << made.err;
  for (const auto& [key, body] : objects) {
    // Each object's body is given to the s3 tool as its input.
    const Ran put = s3("put", {bucket, key}, body);
    ASSERT_TRUE(put.ok()) << put.err;
  }
}

std::string read_at(const std::string& path) {
  const Ran cat = box_exec({"cat", path});
  // A failure returns a text naming the error, so an equality check shows why the read failed.
  return cat.ok() ? cat.out : "(cat failed: " + trim(cat.err) + ")";
}

// ---------------------------------------------------------------- the fixture

void NodeInABox::SetUpTestSuite() {
  // With SIGPIPE ignored, writing to a pipe whose reader has gone yields an error instead of
  // killing the test process.
  std::signal(SIGPIPE, SIG_IGN);
  // sun_path holds a fixed number of bytes, so a longer socket path could not be bound. Every test
  // then fails with this message through SetUp.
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
    // Without a guard the box would outlive a killed test run, so it is taken down right away.
    run({tools + "/fixture", "down", work});
    return;
  }
  endpoint_url = trim(s3("url").out);
}

void NodeInABox::TearDownTestSuite() {
  // The box is taken down before the guard is stopped, so the guard covers a crash up to this
  // point.
  const Ran down = run({tools + "/fixture", "down", work});
  if (guard_ > 0) {
    ::kill(guard_, SIGTERM);
    guard_ = -1;
  }
  if (!down.ok()) ADD_FAILURE() << "fixture down failed: " << down.err;
}

void NodeInABox::SetUp() { ASSERT_TRUE(setup_error_.empty()) << setup_error_; }

void NodeInABox::TearDown() {
  if (HasFailure()) {
    // Driver output is printed only for failed tests, redacted, before the drivers are destroyed
    // and their processes killed.
    for (const auto& driver : drivers_) {
      std::cout << "--- driver log " << driver->out_path() << "\n" << redact(driver->out() + driver->err());
    }
  }
  drivers_.clear();
  secret_values.clear();
  // Resets only when the suite came up, since otherwise there is no box to reset.
  if (setup_error_.empty()) reset_box();
}

int Driver::threads() const {
  const std::string status = read_file("/proc/" + std::to_string(pid_) + "/status");
  const std::size_t at = status.find("\nThreads:");
  // Skips the 9 characters of "\nThreads:"; atoi skips the tab that follows. Returns -1 when the
  // status file holds no such line.
  return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 9);
}

Driver& NodeInABox::start_driver(const std::string& name, const std::vector<std::string>& extra_args) {
  drivers_.push_back(std::make_unique<Driver>(name, extra_args));
  Driver& driver = *drivers_.back();
  // EXPECT rather than ASSERT, so the driver is still returned and kept in drivers_, and TearDown
  // can print its log.
  EXPECT_TRUE(driver.started()) << "the driver process did not start in the box";
  EXPECT_TRUE(driver.serving()) << "the driver does not answer on " << socket_path;
  return driver;
}

// A process outside our process tree (CTest kills a timed-out test's whole
// tree) that tears the box down once this process is gone, however it ends.
bool NodeInABox::start_guard() {
  // setsid starts a new session, and the shell puts the guard in the background and prints its
  // PID. The guard gets the work directory and this process's PID, and logs to logs/guard.log.
  const Ran spawned = run({"setsid", "sh", "-c", "\"$0\" guard \"$1\" \"$2\" >>\"$1/logs/guard.log\" 2>&1 & echo $!",
                           tools + "/fixture", work, std::to_string(::getpid())});
  // An empty PID would make stoi throw, so it counts as a failure to start.
  if (!spawned.ok() || trim(spawned.out).empty()) return false;
  guard_ = std::stoi(trim(spawned.out));
  return true;
}

}  // namespace orvex::e2e
