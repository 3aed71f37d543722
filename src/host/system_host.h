// The production Host: real processes, /proc, stat(2), /dev/shm.
#pragma once

#include "host/host.h"
#include "host/table_events.h"

namespace orvex::host {

// Stateless, hence safe to share between threads.
class SystemHost final : public Host {
 public:
  std::optional<std::string> run(const std::vector<std::string>& argv) override;
  std::variant<Output, std::string> run_output(const std::vector<std::string>& argv) override;
  std::variant<std::string, IoError> mountinfo() override;
  bool is_live(const std::string& path) override;
  ProcessWatch watch_exit(pid_t pid, const std::string& unit) override;
  std::optional<IoError> make_directories(const std::string& path) override;
  void remove_directory(const std::string& path) override;
  std::variant<PrivateFile, IoError> write_private_file(const std::string& text) override;
  void remove_file(const std::string& path) override;
  int remove_private_files_older_than(std::chrono::seconds age) override;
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
