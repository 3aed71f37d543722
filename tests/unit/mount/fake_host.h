// A Host that records every call, serves a scripted mount table and liveness
// answers, fails chosen commands and lets a test block or throw inside any
// operation; with it, the table events that its changes and the ends of its
// pretend processes raise. Safe to call from several threads.
#pragma once

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mounter/host.h"
#include "mounter/mount_watcher.h"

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
  // What the environment file named in argv held while the command ran, and
  // its permission bits (0 without a file).
  std::string environment_file;
  unsigned file_mode = 0;
};

// One host operation as seen from outside: "run:<command>", "mountinfo" or
// "is_live", and the thread that made it.
struct Event {
  std::string op;
  std::thread::id thread;
};

class FakeHost final : public mounter::Host {
 public:
  using RunHook = std::function<void(const std::vector<std::string>& argv)>;

  FakeHost() : changes_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;
  ~FakeHost() override {
    ::close(changes_fd_);
    for (const auto& [pid, fd] : exit_fds_) ::close(fd);
  }

  // Table events tied to this host: every change of the table is reported,
  // and watch_exit watches the pretend processes below.
  std::unique_ptr<mounter::TableEvents> table_events();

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

  // Reads the file named by a "--property=EnvironmentFile=" element, as
  // systemd would while starting the unit; empty when there is none.
  static RecordedRun record(const std::vector<std::string>& argv) {
    const std::string prefix = "--property=EnvironmentFile=";
    RecordedRun run{argv, {}, 0};
    for (const auto& arg : argv) {
      if (!arg.starts_with(prefix)) continue;
      const std::string path = arg.substr(prefix.size());
      std::ifstream in(path, std::ios::binary);
      run.environment_file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      struct stat st;
      if (::stat(path.c_str(), &st) == 0) run.file_mode = st.st_mode & 07777;
    }
    return run;
  }

  void add_mount(const std::string& path) {
    const std::lock_guard lock(mutex_);
    mounts_.push_back(path);
    signal(changes_fd_);
  }
  void remove_mount(const std::string& path) {
    const std::lock_guard lock(mutex_);
    mounts_.erase(std::remove(mounts_.begin(), mounts_.end(), path), mounts_.end());
    signal(changes_fd_);
  }
  // Replaces the rendered table with raw text (for encodings the renderer
  // would not produce).
  void set_raw_table(std::string table) {
    const std::lock_guard lock(mutex_);
    raw_table_ = std::move(table);
    signal(changes_fd_);
  }
  void set_live(const std::string& path, bool live) {
    const std::lock_guard lock(mutex_);
    dead_.erase(path);
    if (!live) dead_.insert(path);
  }
  // The n-th mountinfo call (from 1) fails with `error`.
  void fail_mountinfo_call(int n, mounter::IoError error) {
    const std::lock_guard lock(mutex_);
    mountinfo_failures_[n] = std::move(error);
  }
  // Every run of `command` returns `error`. `command` is a command word or
  // the first words of a command line ("systemctl show"); the longest wins.
  void fail(const std::string& command, std::string error) {
    const std::lock_guard lock(mutex_);
    failures_[command] = std::move(error);
  }
  // What every successful run_output of `command` prints; `command` as for
  // fail().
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
  // Called inside the n-th mountinfo call (from 1) and every later one.
  void on_mountinfo_from(int n, std::function<void()> hook) {
    const std::lock_guard lock(mutex_);
    mountinfo_hook_from_ = n;
    mountinfo_hook_ = std::move(hook);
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

  std::optional<std::string> run(const std::vector<std::string>& argv) override {
    const std::string command = command_of(argv);
    const Flight flight(*this, "run:" + command);
    RunHook hook;
    std::optional<std::string> result;
    {
      const std::lock_guard lock(mutex_);
      runs_.push_back(record(argv));
      if (const auto it = run_hooks_.find(command); it != run_hooks_.end()) hook = it->second;
      if (const auto* failure = scripted_for(failures_, argv)) result = *failure;
    }
    if (hook) hook(argv);
    return result;
  }

  std::variant<mounter::Output, std::string> run_output(const std::vector<std::string>& argv) override {
    if (auto error = run(argv)) return std::move(*error);
    const std::lock_guard lock(mutex_);
    const auto* output = scripted_for(outputs_, argv);
    return mounter::Output{output == nullptr ? std::string() : *output};
  }

  std::variant<std::string, mounter::IoError> mountinfo() override {
    const Flight flight(*this, "mountinfo");
    std::function<void()> hook;
    int call = 0;
    {
      const std::lock_guard lock(mutex_);
      call = ++mountinfo_calls_;
      if (mountinfo_hook_ && call >= mountinfo_hook_from_) hook = mountinfo_hook_;
    }
    if (hook) hook();
    const std::lock_guard lock(mutex_);
    if (const auto it = mountinfo_failures_.find(call); it != mountinfo_failures_.end()) return it->second;
    if (raw_table_) return *raw_table_;
    std::string table;
    int id = 100;
    for (const auto& path : mounts_) {
      table += std::to_string(id++) + " 30 0:50 / " + escape(path) + " rw,nosuid - fuse.orvex orvex rw\n";
    }
    return table;
  }

  bool is_live(const std::string& path) override {
    const Flight flight(*this, "is_live");
    const std::lock_guard lock(mutex_);
    return !dead_.contains(path);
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
  std::vector<std::string> mounts_;
  std::optional<std::string> raw_table_;
  std::set<std::string> dead_;
  std::map<int, mounter::IoError> mountinfo_failures_;
  std::map<std::string, std::string> failures_;
  std::map<std::string, RunHook> run_hooks_;
  std::map<std::string, std::string> outputs_;
  int mountinfo_hook_from_ = 0;
  std::function<void()> mountinfo_hook_;
  int mountinfo_calls_ = 0;
  std::vector<RecordedRun> runs_;
  std::vector<Event> events_;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
  const int changes_fd_;
  std::map<pid_t, int> exit_fds_;
  std::set<pid_t> hidden_;
  std::vector<pid_t> watched_;
};

class FakeTableEvents final : public mounter::TableEvents {
 public:
  explicit FakeTableEvents(FakeHost& host) : host_(host) {}

  pollfd changes() override { return pollfd{host_.changes_fd_, POLLIN, 0}; }
  void acknowledge() override {
    std::uint64_t count;
    (void)!::read(host_.changes_fd_, &count, sizeof count);
  }
  int watch_exit(pid_t pid, const std::string&) override {
    const std::lock_guard lock(host_.mutex_);
    host_.watched_.push_back(pid);
    if (host_.hidden_.contains(pid)) return -1;
    return ::fcntl(host_.exit_fd(pid), F_DUPFD_CLOEXEC, 0);
  }

 private:
  FakeHost& host_;
};

inline std::unique_ptr<mounter::TableEvents> FakeHost::table_events() {
  return std::make_unique<FakeTableEvents>(*this);
}

}  // namespace orvex::test_support
