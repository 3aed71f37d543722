// The benchmarks' reference clock: when each expected target first shows up
// in this process's mount table, noted on each change of the table, so that
// a driver's replies can be held against the moment its mounts appeared.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvex::bench {

using Clock = std::chrono::steady_clock;

inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The whole of this process's mount table.
inline std::string read_table() {
  std::string table;
  const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) table.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return table;
}

class MountClock {
 public:
  // Which of `targets` are mounted now, in their order: how the clock asks
  // costs it (and the drivers beside it) what the benchmark decides.
  using Mounted = std::function<std::vector<bool>(const std::vector<std::string>& targets)>;

  explicit MountClock(Mounted mounted)
      : mounted_(std::move(mounted)),
        fd_(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)),
        thread_([this] { run(); }) {}
  MountClock(const MountClock&) = delete;
  MountClock& operator=(const MountClock&) = delete;
  ~MountClock() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  void expect(const std::string& target) {
    const std::lock_guard lock(mutex_);
    pending_.push_back(target);
  }
  // When `target` appeared (waits for the note if the reply came first).
  Clock::time_point appeared(const std::string& target) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return seen_.contains(target); });
    const auto at = seen_[target];
    seen_.erase(target);
    return at;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd pfd{fd_, POLLPRI, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      const auto now = Clock::now();
      std::vector<std::string> targets;
      {
        const std::lock_guard lock(mutex_);
        targets = pending_;
      }
      if (targets.empty()) continue;
      const std::vector<bool> mounted = mounted_(targets);
      const std::lock_guard lock(mutex_);
      for (std::size_t i = 0; i < targets.size(); ++i) {
        if (!mounted[i]) continue;
        seen_[targets[i]] = now;
        pending_.erase(std::find(pending_.begin(), pending_.end(), targets[i]));
      }
      cv_.notify_all();
    }
  }

  const Mounted mounted_;
  const int fd_;
  std::atomic<bool> stop_ = false;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> pending_;
  std::map<std::string, Clock::time_point> seen_;
  std::thread thread_;
};

}  // namespace orvex::bench
