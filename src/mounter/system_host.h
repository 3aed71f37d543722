// The production Host: real processes, /proc/self/mountinfo and stat(2).
#pragma once

#include "mounter/host.h"
#include "mounter/mount_watcher.h"

namespace orvex::mounter {

// Stateless, hence safe to share between threads.
class SystemHost final : public Host {
 public:
  std::optional<std::string> run(const std::vector<std::string>& argv) override;
  std::variant<Output, std::string> run_output(const std::vector<std::string>& argv) override;
  std::variant<std::string, IoError> mountinfo() override;
  bool is_live(const std::string& path) override;
};

}  // namespace orvex::mounter

namespace orvex::mounter {

// The production TableEvents: poll(2) on /proc/self/mountinfo, pidfds.
class SystemTableEvents final : public TableEvents {
 public:
  SystemTableEvents();
  SystemTableEvents(const SystemTableEvents&) = delete;
  SystemTableEvents& operator=(const SystemTableEvents&) = delete;
  ~SystemTableEvents() override;

  pollfd changes() override;
  void acknowledge() override {}
  int watch_exit(pid_t pid, const std::string& unit) override;

 private:
  const int mountinfo_fd_;
};

}  // namespace orvex::mounter
