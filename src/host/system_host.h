// The production Host: real processes, /proc, stat(2), /dev/shm.
#pragma once

#include "host/host.h"
#include "host/stragglers.h"
#include "host/table_events.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::host {

// Safe to share between threads. Its only state is the probes and path walks
// still waiting for a hung mount, and the children of commands past their
// bound that a kill has not ended yet, which outlive it if they must.
class SystemHost final : public Host {
 public:
  // Killed children that have not ended within 2 s are reaped by a thread
  // each, up to this many; past it by the next command once they have ended
  // (host/stragglers.h).
  static constexpr std::size_t max_reaping_threads = 64;

  // Where mounted_at finds its answers: from the kernel's view of each path
  // where it can give one (openat2's cached walk and statx's mount-root
  // attribute, Linux 5.12), else the table; or always the table.
  enum class MountAnswers { kernel_if_able, table };

  // At most `max_waiting_probes` probes wait for hung mounts at once.
  // node_key() keeps the key in the file `node_key_path`, in a directory it
  // makes (one level, mode 0700) if missing; without a path it fails.
  explicit SystemHost(std::size_t max_waiting_probes = 64, MountAnswers answers = MountAnswers::kernel_if_able,
                      std::string node_key_path = {});
  SystemHost(const SystemHost&) = delete;
  SystemHost& operator=(const SystemHost&) = delete;

  CommandResult run(const std::vector<std::string>& argv, std::chrono::nanoseconds bound, Capture capture) override;
  std::variant<std::string, IoError> mountinfo() override;
  std::variant<std::vector<bool>, IoError> mounted_at(const std::vector<std::string>& targets) override;
  std::variant<std::vector<std::optional<std::uint64_t>>, IoError> mount_devices(
      const std::vector<std::string>& paths) override;
  Liveness probe(const std::string& path, std::chrono::nanoseconds bound) override;
  ProcessWatch watch_exit(pid_t pid, const std::string& unit) override;
  std::optional<IoError> make_directories(const std::string& path, std::chrono::nanoseconds bound) override;
  void remove_directory(const std::string& path) override;
  std::variant<std::vector<std::string>, IoError> list_directory(const std::string& path) override;
  void remove_empty_tree(const std::string& path) override;
  std::variant<PrivateFile, IoError> write_private_file(const std::string& text) override;
  void remove_file(const std::string& path) override;
  int remove_private_files_older_than(std::chrono::seconds age) override;
  std::variant<std::string, IoError> node_key() override;

  // Whether mounted_at asks the kernel: found out once, at construction.
  bool kernel_answers() const { return kernel_answers_; }
  // How many times mounted_at and mount_devices have read the table. For tests.
  std::uint64_t TEST_table_reads() const { return table_reads_; }

 private:
  struct Probes;
  struct Walks;

  // A stat of `path` that answers within `bound`, as probe describes: hung
  // while it (or an earlier one of the same mount) has not returned, unknown
  // past the cap on waiting stats.
  struct BoundedStat {
    enum class State { answered, hung, unknown };
    State state = State::answered;
    int error = 0;
    mode_t mode = 0;
  };
  BoundedStat stat_within(const std::string& path, std::chrono::nanoseconds bound);

  // Each path's mount device, or for `devices` false any value for a mount.
  std::variant<std::vector<std::optional<std::uint64_t>>, IoError> find_mounts(const std::vector<std::string>& paths,
                                                                                bool devices);

  const std::shared_ptr<Probes> probes_;
  const std::shared_ptr<Walks> walks_;
  Stragglers stragglers_;
  const bool kernel_answers_;
  std::atomic<std::uint64_t> table_reads_ = 0;
  const std::string node_key_path_;
  std::mutex node_key_mutex_;  // guards node_key_, and serialises making the file
  std::optional<std::string> node_key_;
};

// Where the driver keeps the node key, in the host's namespaces (the
// driver reaches it through /proc/1/root when it enters them).
inline constexpr std::string_view node_key_file = "/run/orvex-csi-driver/share.key";

// The production TableEvents: poll(2) on /proc/self/mountinfo.
class SystemTableEvents final : public TableEvents {
 public:
  SystemTableEvents();
  SystemTableEvents(const SystemTableEvents&) = delete;
  SystemTableEvents& operator=(const SystemTableEvents&) = delete;
  ~SystemTableEvents() override;

  pollfd changes() override;
  void acknowledge() override {}

 private:
  const int mountinfo_fd_;
};

}  // namespace orvex::host
