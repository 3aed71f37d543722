// Wakes publishes that wait for their mounts: one thread sleeps until the
// mount table changes (or a watched mount program ends), then asks the host
// once, for every waiter, which of their targets are mounted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "host/host.h"
#include "host/table_events.h"
#include "mounter/mount_error.h"

namespace orvex::mounter {

// Thread-safe: any number of threads may wait at once.
class MountWatcher {
 public:
  enum class Outcome {
    mounted,    // the target is mounted
    exited,     // the mount program ended, and a question asked after that found no mount
    timed_out,  // the deadline passed first
  };
  using Result = std::variant<Outcome, IoError>;

  // Asks `host`, which must outlive the watcher. Without a descriptor of its
  // own to be woken by (none left), or one from `events`, the thread also
  // looks every 250 ms, as a plain polling wait would, and says so in the log.
  MountWatcher(host::Host& host, std::unique_ptr<host::TableEvents> events);
  MountWatcher(const MountWatcher&) = delete;
  MountWatcher& operator=(const MountWatcher&) = delete;
  // Stops the thread, within 250 ms at worst; no wait may be in progress.
  ~MountWatcher();

  // The number of table changes seen so far. Take it before asking about the
  // target yourself, and hand it to enter, so a change in between is not
  // missed.
  std::uint64_t generation() const;

  // The number of waits entered and not yet ended.
  std::size_t waiting() const;

  // Starts a wait for `target`, to be ended by wait(id) or leave(id). Any
  // thread.
  std::uint64_t enter(const std::string& target, std::uint64_t since);

  // Word of the mount program of wait `id`, from any thread: `exit_fd` (from
  // Host::watch_exit, or -1) polls readable once the program ends, and is ours to
  // close from now on; `ended` says it has ended already. A wait that is over
  // ignores it.
  void watch_program(std::uint64_t id, int exit_fd, bool ended);

  // Blocks until a question asked after a change (or after `since` was
  // outdated) finds the target mounted, the mount program has ended, or
  // `deadline`; then ends the wait. IoError when a question that decides it
  // fails.
  // Any thread but the watcher's.
  Result wait(std::uint64_t id, std::chrono::steady_clock::time_point deadline);

  // As wait, but nullopt at `until`, and the wait goes on. By the thread that
  // entered it.
  std::optional<Result> wait_until(std::uint64_t id, std::chrono::steady_clock::time_point until);

  // Ends wait `id`, settled or not. By the thread that entered it.
  void leave(std::uint64_t id);

 private:
  struct Waiter;

  void run();
  void wake();
  // Asks once about every waiter in `due` and settles them; called by the
  // watcher thread with `lock` held, which it releases for the question.
  void check(std::unique_lock<std::mutex>& lock, const std::map<std::uint64_t, Waiter*>& due);

  host::Host& host_;
  const std::unique_ptr<host::TableEvents> events_;
  const int wake_fd_;

  // Guards everything below. Waiters are added and removed by their own
  // threads; only the watcher thread settles them, and it never asks the
  // host while holding this.
  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::unique_ptr<Waiter>> waiters_;
  bool stopping_ = false;

  std::thread thread_;
};

}  // namespace orvex::mounter
