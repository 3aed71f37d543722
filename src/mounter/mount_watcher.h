// Wakes publishes that wait for their mounts: one thread sleeps until the
// mount table changes (or a watched mount program ends), then reads and scans
// the table once for every waiter.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include "mounter/host.h"
#include "mounter/mount_error.h"

namespace orvex::mounter {

// The kernel's side of the watch, replaceable in tests. Used by the watcher
// thread only, apart from watch_exit.
class TableEvents {
 public:
  virtual ~TableEvents() = default;

  // A descriptor and the poll(2) events on it that mean the table may have
  // changed since the last report; valid for the object's lifetime.
  virtual pollfd changes() = 0;

  // Clears a report that poll has just made (a no-op where polling clears it).
  virtual void acknowledge() = 0;

  // A descriptor that polls readable once process `pid`, the main process of
  // `unit`, has ended; -1 when that cannot be watched from here (not visible
  // in our PID namespace, not that unit's). The caller closes it. Any thread.
  virtual int watch_exit(pid_t pid, const std::string& unit) = 0;
};

// Thread-safe: any number of threads may wait at once.
class MountWatcher {
 public:
  enum class Outcome {
    mounted,    // the target is in the table
    exited,     // the mount program ended, and a read made after that lacks the target
    timed_out,  // the deadline passed first
  };
  using Result = std::variant<Outcome, IoError>;

  // Reads the table through `host`, which must outlive the watcher.
  MountWatcher(Host& host, std::unique_ptr<TableEvents> events);
  MountWatcher(const MountWatcher&) = delete;
  MountWatcher& operator=(const MountWatcher&) = delete;
  // Stops the thread; no wait may be in progress.
  ~MountWatcher();

  // The number of table changes seen so far. Take it before reading the table
  // yourself, and hand it to enter, so a change in between is not missed.
  std::uint64_t generation() const;

  // The number of waits entered and not yet ended.
  std::size_t waiting() const;

  // As TableEvents::watch_exit. Any thread.
  int watch_exit(pid_t pid, const std::string& unit) { return events_->watch_exit(pid, unit); }

  // Starts a wait for `target`, to be ended by wait(id). Any thread.
  std::uint64_t enter(const std::string& target, std::uint64_t since);

  // Word of the mount program of wait `id`, from any thread: `exit_fd` (from
  // watch_exit, or -1) polls readable once the program ends, and is ours to
  // close from now on; `ended` says it has ended already. A wait that is over
  // ignores it.
  void watch_program(std::uint64_t id, int exit_fd, bool ended);

  // Blocks until a read of the table made after a change (or after `since`
  // was outdated) shows the target, the mount program has ended, or
  // `deadline`; then ends the wait. IoError when a read that decides it fails.
  // Any thread but the watcher's.
  Result wait(std::uint64_t id, std::chrono::steady_clock::time_point deadline);

 private:
  struct Waiter;

  void run();
  void wake();
  // Reads the table once and settles every waiter in `due`; called by the
  // watcher thread with `lock` held, which it releases for the read.
  void check(std::unique_lock<std::mutex>& lock, const std::map<std::uint64_t, Waiter*>& due);

  Host& host_;
  const std::unique_ptr<TableEvents> events_;
  const int wake_fd_;

  // Guards everything below. Waiters are added and removed by their own
  // threads; only the watcher thread settles them, and it never reads the
  // table while holding this.
  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::unique_ptr<Waiter>> waiters_;
  bool stopping_ = false;

  std::thread thread_;
};

}  // namespace orvex::mounter
