// A Host that records every call, serves a scripted mount table and liveness
// answers, keeps directories and private files in memory, fails chosen
// commands and lets a test block or throw inside any operation; with it, the
// table events that its changes raise, and the ends of its pretend processes.
// Safe to call from several threads.
#pragma once

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/sysmacros.h>
#include <cerrno>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "host/host.h"
#include "host/mount_table.h"
#include "host/table_events.h"
#include "util/duration.h"

namespace orvex::test_support {

// A one-shot event: wait() returns once open() has been called.
class Gate {
 public:
  void open() {
    {
      const std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct RecordedRun {
  std::vector<std::string> argv;
  std::chrono::nanoseconds bound{};
  // What the private file named in argv held while the command ran (empty
  // without one).
  std::string environment_file;
};

// One host operation as seen from outside: "run:<command>", "mountinfo",
// "mounted_at", "mount_devices", "probe", "watch_exit", "make_directories",
// "remove_directory", "list_directory", "remove_empty_tree",
// "write_private_file", "remove_file" or "node_key", and the thread that
// made it.
struct Event {
  std::string op;
  std::thread::id thread;
};

class FakeHost final : public host::Host {
 public:
  using RunHook = std::function<void(const std::vector<std::string>& argv)>;

  FakeHost() : changes_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;
  ~FakeHost() override {
    ::close(changes_fd_);
    for (const auto& [pid, fd] : exit_fds_) ::close(fd);
  }

  // Table events tied to this host: every change of the table is reported.
  std::unique_ptr<host::TableEvents> table_events();

  // The pretend process `pid` ends: its watchers see it.
  void end_process(pid_t pid) {
    const std::lock_guard lock(mutex_);
    signal(exit_fd(pid));
  }
  // Process `pid` cannot be watched (as when it is not visible from here).
  void hide_process(pid_t pid) {
    const std::lock_guard lock(mutex_);
    hidden_.insert(pid);
  }
  // The processes that watch_exit was asked about.
  std::vector<pid_t> watched() const {
    const std::lock_guard lock(mutex_);
    return watched_;
  }
  // Reports a change of the table without one, as the kernel may.
  void touch_table() {
    const std::lock_guard lock(mutex_);
    signal(changes_fd_);
  }

  // The command word of argv, behind the namespace-entry prefix if present.
  static std::string command_of(const std::vector<std::string>& argv) {
    if (argv.size() > 9 && argv[0] == "nsenter") return argv[9];
    return argv.empty() ? std::string() : argv[0];
  }

  // The entry of `scripted` whose key is the longest leading run of words of
  // argv (behind the namespace-entry prefix): "systemctl" matches every
  // systemctl command, "systemctl show" only those that begin so.
  template <typename Value>
  static const Value* scripted_for(const std::map<std::string, Value>& scripted, const std::vector<std::string>& argv) {
    const std::size_t start = argv.size() > 9 && argv[0] == "nsenter" ? 9 : 0;
    const Value* found = nullptr;
    std::string words;
    for (std::size_t i = start; i < argv.size(); ++i) {
      words += (i == start ? "" : " ") + argv[i];
      if (const auto it = scripted.find(words); it != scripted.end()) found = &it->second;
    }
    return found;
  }

  // Reads the private file named by a "--property=EnvironmentFile=" element,
  // as systemd would while starting the unit; mutex_ held.
  RecordedRun record(const std::vector<std::string>& argv) const {
    const std::string prefix = "--property=EnvironmentFile=";
    RecordedRun run{argv, {}};
    for (const auto& arg : argv) {
      if (!arg.starts_with(prefix)) continue;
      const auto it = files_by_host_path_.find(arg.substr(prefix.size()));
      if (it != files_by_host_path_.end()) run.environment_file = files_.at(it->second);
    }
    return run;
  }

  // A directory that was there before, empty or not; not an operation.
  void add_directory(const std::string& path, bool empty = true) {
    const std::lock_guard lock(mutex_);
    directories_.insert(path);
    if (!empty) non_empty_.insert(path);
  }
  // The directories that make_directories made or add_directory added, and
  // remove_directory did not remove.
  bool has_directory(const std::string& path) const {
    const std::lock_guard lock(mutex_);
    return directories_.contains(path);
  }
  // Whether a private file is still there, by either of its paths.
  bool has_private_file(const std::string& path) const {
    const std::lock_guard lock(mutex_);
    return files_.contains(path) || files_by_host_path_.contains(path);
  }
  // The bound of every make_directories so far.
  std::vector<std::chrono::nanoseconds> make_directories_bounds() const {
    const std::lock_guard lock(mutex_);
    return make_directories_bounds_;
  }
  // make_directories fails with `error`.
  void fail_make_directories(IoError error) {
    const std::lock_guard lock(mutex_);
    make_directories_failure_ = std::move(error);
  }
  // Private files "left by an earlier process": how old each is.
  void add_old_private_file(std::chrono::seconds age) {
    const std::lock_guard lock(mutex_);
    old_files_.push_back(age);
  }
  int old_private_files() const {
    const std::lock_guard lock(mutex_);
    return static_cast<int>(old_files_.size());
  }

  // A mount at `path` on a device of its own, or on `device` (as a bind
  // mount of the mount on it is). Returns the device.
  std::uint64_t add_mount(const std::string& path, std::optional<std::uint64_t> device = std::nullopt) {
    const std::lock_guard lock(mutex_);
    const std::uint64_t on = device ? *device : makedev(0, next_minor_++);
    mounts_.push_back({path, on});
    signal(changes_fd_);
    return on;
  }
  // Every mount at `path`.
  void remove_mount(const std::string& path) {
    const std::lock_guard lock(mutex_);
    std::erase_if(mounts_, [&](const Mount& mount) { return mount.path == path; });
    signal(changes_fd_);
  }
  // The device of the mount on top at `path`, as mount_devices answers.
  std::optional<std::uint64_t> device_at(const std::string& path) const {
    const std::lock_guard lock(mutex_);
    return host::mount_device(table_locked(), path);
  }
  // Replaces the rendered table with raw text (for encodings the renderer
  // would not produce).
  void set_raw_table(std::string table) {
    const std::lock_guard lock(mutex_);
    raw_table_ = std::move(table);
    signal(changes_fd_);
  }
  // Dead (ENOTCONN) when not live.
  void set_live(const std::string& path, bool live) {
    const std::lock_guard lock(mutex_);
    dead_.erase(path);
    hung_.erase(path);
    if (!live) dead_.insert(path);
  }
  // Probes of `path` answer hung.
  void set_hung(const std::string& path) {
    const std::lock_guard lock(mutex_);
    dead_.erase(path);
    hung_.insert(path);
  }
  // Called inside every probe, before its answer; may block.
  void on_probe(std::function<void(const std::string& path)> hook) {
    const std::lock_guard lock(mutex_);
    probe_hook_ = std::move(hook);
  }
  // The bound of every probe so far.
  std::vector<std::chrono::nanoseconds> probe_bounds() const {
    const std::lock_guard lock(mutex_);
    return probe_bounds_;
  }
  // The n-th mountinfo call (from 1) fails with `error`.
  void fail_mountinfo_call(int n, IoError error) {
    const std::lock_guard lock(mutex_);
    mountinfo_failures_[n] = std::move(error);
  }
  // The n-th mounted_at call (from 1) fails with `error`.
  void fail_mounted_at_call(int n, IoError error) {
    const std::lock_guard lock(mutex_);
    mounted_at_failures_[n] = std::move(error);
  }
  // Called inside the n-th mounted_at call (from 1) and every later one.
  void on_mounted_at_from(int n, std::function<void()> hook) {
    const std::lock_guard lock(mutex_);
    mounted_at_hook_from_ = n;
    mounted_at_hook_ = std::move(hook);
  }
  // The targets of every mounted_at call so far, one list per call.
  std::vector<std::vector<std::string>> questions() const {
    const std::lock_guard lock(mutex_);
    return questions_;
  }
  // The n-th mount_devices call (from 1) fails with `error`.
  void fail_mount_devices_call(int n, IoError error) {
    const std::lock_guard lock(mutex_);
    mount_devices_failures_[n] = std::move(error);
  }
  // The paths of every mount_devices call so far, one list per call.
  std::vector<std::vector<std::string>> device_questions() const {
    const std::lock_guard lock(mutex_);
    return device_questions_;
  }
  // list_directory of `path` fails with `error`.
  void fail_list_directory(const std::string& path, IoError error) {
    const std::lock_guard lock(mutex_);
    list_failures_[path] = std::move(error);
  }
  // The key node_key answers, or its failure.
  void set_node_key(std::string key) {
    const std::lock_guard lock(mutex_);
    node_key_ = std::move(key);
  }
  void fail_node_key(IoError error) {
    const std::lock_guard lock(mutex_);
    node_key_ = std::move(error);
  }
  // Every run of `command` returns `error`. `command` is a command word or
  // the first words of a command line ("systemctl show"); the longest wins.
  void fail(const std::string& command, std::string error) {
    const std::lock_guard lock(mutex_);
    failures_[command] = std::move(error);
  }
  // Every run of `command` overruns its bound: it "was killed" at once.
  // `command` as for fail().
  void time_out(const std::string& command) {
    const std::lock_guard lock(mutex_);
    time_outs_[command] = true;
  }
  // What every successful run of `command` prints; `command` as for fail().
  void set_output(const std::string& command, std::string text) {
    const std::lock_guard lock(mutex_);
    outputs_[command] = std::move(text);
  }
  // Called inside every run of `command`, before its result; may block,
  // throw or change the table.
  void on_run(const std::string& command, RunHook hook) {
    const std::lock_guard lock(mutex_);
    run_hooks_[command] = std::move(hook);
  }

  std::vector<RecordedRun> runs() const {
    const std::lock_guard lock(mutex_);
    return runs_;
  }
  std::vector<std::vector<std::string>> argvs() const {
    const std::lock_guard lock(mutex_);
    std::vector<std::vector<std::string>> out;
    for (const auto& run : runs_) out.push_back(run.argv);
    return out;
  }
  std::vector<Event> events() const {
    const std::lock_guard lock(mutex_);
    return events_;
  }
  int in_flight() const {
    const std::lock_guard lock(mutex_);
    return in_flight_;
  }
  int max_in_flight() const {
    const std::lock_guard lock(mutex_);
    return max_in_flight_;
  }
  // Blocks until `predicate(in_flight)` holds.
  void wait_in_flight(const std::function<bool(int)>& predicate) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return predicate(in_flight_); });
  }

  host::CommandResult run(const std::vector<std::string>& argv, std::chrono::nanoseconds bound,
                          host::Capture capture) override {
    const std::string command = command_of(argv);
    const Flight flight(*this, "run:" + command);
    RunHook hook;
    host::CommandResult result = host::Finished{};
    {
      const std::lock_guard lock(mutex_);
      runs_.push_back(record(argv));
      runs_.back().bound = bound;
      if (const auto it = run_hooks_.find(command); it != run_hooks_.end()) hook = it->second;
      if (const auto* failure = scripted_for(failures_, argv)) {
        result = host::Failed{*failure};
      } else if (scripted_for(time_outs_, argv) != nullptr) {
        result = host::TimedOut{(argv.empty() ? std::string() : argv[0]) + " did not finish within " +
                                format_duration(bound) + " and was killed"};
      } else if (const auto* output = scripted_for(outputs_, argv); output != nullptr && capture == host::Capture::output) {
        result = host::Finished{*output};
      }
    }
    if (hook) hook(argv);
    return result;
  }

  std::variant<std::string, IoError> mountinfo() override {
    const Flight flight(*this, "mountinfo");
    const std::lock_guard lock(mutex_);
    const int call = ++mountinfo_calls_;
    if (const auto it = mountinfo_failures_.find(call); it != mountinfo_failures_.end()) return it->second;
    return table_locked();
  }

  // Answers from the same table, as a kernel that can tell without it would.
  std::variant<std::vector<bool>, IoError> mounted_at(const std::vector<std::string>& targets) override {
    const Flight flight(*this, "mounted_at");
    std::function<void()> hook;
    int call = 0;
    {
      const std::lock_guard lock(mutex_);
      questions_.push_back(targets);
      call = static_cast<int>(questions_.size());
      if (mounted_at_hook_ && call >= mounted_at_hook_from_) hook = mounted_at_hook_;
    }
    if (hook) hook();
    const std::lock_guard lock(mutex_);
    if (const auto it = mounted_at_failures_.find(call); it != mounted_at_failures_.end()) return it->second;
    const std::string table = table_locked();
    std::vector<bool> mounted;
    for (const auto& target : targets) mounted.push_back(host::is_mounted(table, target));
    return mounted;
  }

  // Answers from the same table, as mounted_at does.
  std::variant<std::vector<std::optional<std::uint64_t>>, IoError> mount_devices(
      const std::vector<std::string>& paths) override {
    const Flight flight(*this, "mount_devices");
    const std::lock_guard lock(mutex_);
    device_questions_.push_back(paths);
    const int call = static_cast<int>(device_questions_.size());
    if (const auto it = mount_devices_failures_.find(call); it != mount_devices_failures_.end()) return it->second;
    const std::string table = table_locked();
    std::vector<std::optional<std::uint64_t>> devices;
    for (const auto& path : paths) devices.push_back(host::mount_device(table, path));
    return devices;
  }

  host::Liveness probe(const std::string& path, std::chrono::nanoseconds bound) override {
    const Flight flight(*this, "probe");
    std::function<void(const std::string&)> hook;
    {
      const std::lock_guard lock(mutex_);
      hook = probe_hook_;
    }
    if (hook) hook(path);
    std::unique_lock lock(mutex_);
    probe_bounds_.push_back(bound);
    if (hung_.contains(path)) return {host::Liveness::State::hung};
    if (dead_.contains(path)) return {host::Liveness::State::dead, ENOTCONN};
    return {host::Liveness::State::live};
  }

  host::ProcessWatch watch_exit(pid_t pid, const std::string&) override {
    const Flight flight(*this, "watch_exit");
    const std::lock_guard lock(mutex_);
    watched_.push_back(pid);
    if (hidden_.contains(pid)) return {};
    return {.fd = ::fcntl(exit_fd(pid), F_DUPFD_CLOEXEC, 0)};
  }

  std::optional<IoError> make_directories(const std::string& path, std::chrono::nanoseconds bound) override {
    const Flight flight(*this, "make_directories");
    const std::lock_guard lock(mutex_);
    make_directories_bounds_.push_back(bound);
    if (make_directories_failure_) return make_directories_failure_;
    directories_.insert(path);
    return std::nullopt;
  }

  void remove_directory(const std::string& path) override {
    const Flight flight(*this, "remove_directory");
    const std::lock_guard lock(mutex_);
    if (!non_empty_.contains(path)) directories_.erase(path);
  }

  // The names below `path` among the directories it keeps.
  std::variant<std::vector<std::string>, IoError> list_directory(const std::string& path) override {
    const Flight flight(*this, "list_directory");
    const std::lock_guard lock(mutex_);
    if (const auto it = list_failures_.find(path); it != list_failures_.end()) return it->second;
    const std::string prefix = path + "/";
    std::set<std::string> names;
    for (const auto& directory : directories_) {
      if (!directory.starts_with(prefix) || directory.size() == prefix.size()) continue;
      names.insert(directory.substr(prefix.size(), directory.find('/', prefix.size()) - prefix.size()));
    }
    return std::vector<std::string>(names.begin(), names.end());
  }

  // Removes `path` and the directories below it unless one of them is not
  // empty (add_directory's `empty`).
  void remove_empty_tree(const std::string& path) override {
    const Flight flight(*this, "remove_empty_tree");
    const std::lock_guard lock(mutex_);
    const auto inside = [&](const std::string& directory) {
      return directory == path || directory.starts_with(path + "/");
    };
    if (std::any_of(non_empty_.begin(), non_empty_.end(), inside)) return;
    std::erase_if(directories_, inside);
  }

  std::variant<std::string, IoError> node_key() override {
    const Flight flight(*this, "node_key");
    const std::lock_guard lock(mutex_);
    return node_key_;
  }

  std::variant<host::PrivateFile, IoError> write_private_file(const std::string& text) override {
    const Flight flight(*this, "write_private_file");
    const std::lock_guard lock(mutex_);
    host::PrivateFile file{"/fake/shm/private-" + std::to_string(next_file_++), {}};
    file.host_path = "/proc/1/root" + file.path;
    files_[file.path] = text;
    files_by_host_path_[file.host_path] = file.path;
    return file;
  }

  void remove_file(const std::string& path) override {
    const Flight flight(*this, "remove_file");
    const std::lock_guard lock(mutex_);
    files_.erase(path);
    std::erase_if(files_by_host_path_, [&](const auto& entry) { return entry.second == path; });
  }

  int remove_private_files_older_than(std::chrono::seconds age) override {
    const Flight flight(*this, "remove_private_files_older_than");
    const std::lock_guard lock(mutex_);
    return static_cast<int>(std::erase_if(old_files_, [&](std::chrono::seconds old) { return old >= age; }));
  }

 private:
  friend class FakeTableEvents;

  static void signal(int fd) {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
  // Created on first use; mutex_ held.
  int exit_fd(pid_t pid) {
    auto [it, added] = exit_fds_.emplace(pid, -1);
    if (added) it->second = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return it->second;
  }

  // Counts operations in progress, to show that work on one target never
  // overlaps.
  class Flight {
   public:
    Flight(FakeHost& host, std::string op) : host_(host) {
      const std::lock_guard lock(host_.mutex_);
      host_.events_.push_back({std::move(op), std::this_thread::get_id()});
      host_.max_in_flight_ = std::max(host_.max_in_flight_, ++host_.in_flight_);
      host_.cv_.notify_all();
    }
    Flight(const Flight&) = delete;
    Flight& operator=(const Flight&) = delete;
    ~Flight() {
      const std::lock_guard lock(host_.mutex_);
      --host_.in_flight_;
      host_.cv_.notify_all();
    }

   private:
    FakeHost& host_;
  };

  // The table as mountinfo shows it; mutex_ held.
  std::string table_locked() const {
    if (raw_table_) return *raw_table_;
    std::string table;
    int id = 100;
    for (const auto& [path, device] : mounts_) {
      table += std::to_string(id++) + " 30 " + std::to_string(major(device)) + ":" + std::to_string(minor(device)) +
               " / " + escape(path) + " rw,nosuid - fuse.orvex orvex rw\n";
    }
    return table;
  }

  // The kernel's encoding of a mount point.
  static std::string escape(const std::string& path) {
    std::string out;
    for (const char c : path) {
      switch (c) {
        case ' ':
          out += "\\040";
          break;
        case '\t':
          out += "\\011";
          break;
        case '\n':
          out += "\\012";
          break;
        case '\\':
          out += "\\134";
          break;
        default:
          out += c;
      }
    }
    return out;
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  struct Mount {
    std::string path;
    std::uint64_t device = 0;
  };
  std::vector<Mount> mounts_;
  unsigned int next_minor_ = 50;
  std::optional<std::string> raw_table_;
  std::set<std::string> dead_;
  std::set<std::string> hung_;
  std::vector<std::chrono::nanoseconds> probe_bounds_;
  std::vector<std::chrono::nanoseconds> make_directories_bounds_;
  std::function<void(const std::string&)> probe_hook_;
  std::map<int, IoError> mountinfo_failures_;
  std::map<std::string, std::string> failures_;
  std::map<std::string, bool> time_outs_;
  std::map<std::string, RunHook> run_hooks_;
  std::map<std::string, std::string> outputs_;
  int mountinfo_calls_ = 0;
  std::map<int, IoError> mounted_at_failures_;
  int mounted_at_hook_from_ = 0;
  std::function<void()> mounted_at_hook_;
  std::vector<std::vector<std::string>> questions_;
  std::map<int, IoError> mount_devices_failures_;
  std::vector<std::vector<std::string>> device_questions_;
  std::map<std::string, IoError> list_failures_;
  std::variant<std::string, IoError> node_key_ = std::string("fake node key, thirty-two bytes!");
  std::vector<RecordedRun> runs_;
  std::vector<Event> events_;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
  const int changes_fd_;
  std::map<pid_t, int> exit_fds_;
  std::set<pid_t> hidden_;
  std::vector<pid_t> watched_;
  std::set<std::string> directories_;
  std::set<std::string> non_empty_;
  std::optional<IoError> make_directories_failure_;
  std::map<std::string, std::string> files_;               // path -> text
  std::map<std::string, std::string> files_by_host_path_;  // host path -> path
  std::vector<std::chrono::seconds> old_files_;
  int next_file_ = 0;
};

class FakeTableEvents final : public host::TableEvents {
 public:
  explicit FakeTableEvents(FakeHost& host) : host_(host) {}

  pollfd changes() override { return pollfd{host_.changes_fd_, POLLIN, 0}; }
  void acknowledge() override {
    std::uint64_t count;
    (void)!::read(host_.changes_fd_, &count, sizeof count);
  }

 private:
  FakeHost& host_;
};

inline std::unique_ptr<host::TableEvents> FakeHost::table_events() {
  return std::make_unique<FakeTableEvents>(*this);
}

}  // namespace orvex::test_support
