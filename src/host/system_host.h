// The production Host: real processes, /proc, stat(2), /dev/shm.
#pragma once

#include "host/host.h"
#include "host/table_events.h"

#include <cstddef>
#include <memory>

namespace orvex::host {

// Safe to share between threads. Its only state is the probes still waiting
// for a hung mount, which outlive it if they must.
class SystemHost final : public Host {
 public:
  // At most `max_waiting_probes` probes wait for hung mounts at once.
  explicit SystemHost(std::size_t max_waiting_probes = 64);
  SystemHost(const SystemHost&) = delete;
  SystemHost& operator=(const SystemHost&) = delete;

  CommandResult run(const std::vector<std::string>& argv, std::chrono::nanoseconds bound, Capture capture) override;
  std::variant<std::string, IoError> mountinfo() override;
  Liveness probe(const std::string& path, std::chrono::nanoseconds bound) override;
  ProcessWatch watch_exit(pid_t pid, const std::string& unit) override;
  std::optional<IoError> make_directories(const std::string& path) override;
  void remove_directory(const std::string& path) override;
  std::variant<PrivateFile, IoError> write_private_file(const std::string& text) override;
  void remove_file(const std::string& path) override;
  int remove_private_files_older_than(std::chrono::seconds age) override;

 private:
  struct Probes;
  const std::shared_ptr<Probes> probes_;
};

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
