#include "mounter/mount_watcher.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "log/log.h"
#include "util/os_error.h"

namespace orvex::mounter {
namespace {

// How often the thread looks when it lacks a descriptor to sleep on: the
// interval of the plain polling wait it then falls back to.
constexpr int tick_ms = 250;

int make_wake_fd() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    log::warn(log::Target::mounter, "the mount watcher has no eventfd; it looks every 250 ms instead",
              {{"error", os_error_text(errno)}});
  }
  return fd;
}

}  // namespace

struct MountWatcher::Waiter {
  const std::string target;
  int exit_fd = -1;     // ours; polled until it reports the end
  bool due = false;     // to be settled by the next question
  bool exited = false;  // its mount program has ended
  std::optional<Result> result;
  std::condition_variable settled;
};

MountWatcher::MountWatcher(host::Host& host, std::unique_ptr<host::TableEvents> events)
    : host_(host), events_(std::move(events)), wake_fd_(make_wake_fd()) {
  thread_ = std::thread([this] { run(); });
}

MountWatcher::~MountWatcher() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  thread_.join();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

std::uint64_t MountWatcher::generation() const {
  const std::lock_guard lock(mutex_);
  return generation_;
}

std::size_t MountWatcher::waiting() const {
  const std::lock_guard lock(mutex_);
  return waiters_.size();
}

void MountWatcher::wake() {
  if (wake_fd_ < 0) return;  // the thread's next tick sees what changed
  const std::uint64_t one = 1;
  // A full counter already means "wake up".
  (void)!::write(wake_fd_, &one, sizeof one);
}

std::uint64_t MountWatcher::enter(const std::string& target, std::uint64_t since) {
  const std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  auto& waiter = *waiters_.emplace(id, std::unique_ptr<Waiter>(new Waiter{.target = target})).first->second;
  // A change since the caller's own question may have been looked at before
  // we were here to see it.
  waiter.due = generation_ != since;
  if (waiter.due) wake();
  return id;
}

void MountWatcher::watch_program(std::uint64_t id, int exit_fd, bool ended) {
  const std::lock_guard lock(mutex_);
  const auto it = waiters_.find(id);
  if (it == waiters_.end() || it->second->result) {
    if (exit_fd >= 0) ::close(exit_fd);
    return;
  }
  Waiter& waiter = *it->second;
  waiter.exit_fd = exit_fd;
  // Already gone: the next question decides.
  if (ended) waiter.exited = waiter.due = true;
  wake();
}

MountWatcher::Result MountWatcher::wait(std::uint64_t id, std::chrono::steady_clock::time_point deadline) {
  const std::optional<Result> result = wait_until(id, deadline);
  leave(id);
  return result.value_or(Outcome::timed_out);
}

std::optional<MountWatcher::Result> MountWatcher::wait_until(std::uint64_t id,
                                                             std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mutex_);
  const auto it = waiters_.find(id);
  if (it == waiters_.end()) return Outcome::timed_out;
  Waiter& waiter = *it->second;
  waiter.settled.wait_until(lock, until, [&] { return waiter.result.has_value(); });
  return waiter.result;
}

void MountWatcher::leave(std::uint64_t id) {
  const std::lock_guard lock(mutex_);
  const auto it = waiters_.find(id);
  if (it == waiters_.end()) return;
  if (it->second->exit_fd >= 0) {
    // The watcher thread may be polling it: a descriptor number reused
    // meanwhile is told apart by its waiter's id, and the set is rebuilt now.
    ::close(it->second->exit_fd);
    wake();
  }
  waiters_.erase(it);
}

void MountWatcher::run() {
  std::vector<pollfd> fds;
  std::vector<std::uint64_t> ids;  // the waiter behind each exit descriptor
  // Without the kernel's word of changes every tick may be one; without a
  // way to be woken, the thread must look by itself. Either way no sleep is
  // unbounded, so the destructor's join is not either.
  const bool blind = events_->changes().fd < 0;
  if (blind) log::warn(log::Target::mounter, "the mount table reports no changes; the mount watcher looks every 250 ms");
  const int timeout = (blind || wake_fd_ < 0) ? tick_ms : -1;
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    fds.assign({pollfd{wake_fd_, POLLIN, 0}, events_->changes()});
    ids.assign(2, 0);
    bool any_due = false;
    for (const auto& [id, waiter] : waiters_) {
      any_due = any_due || (waiter->due && !waiter->result);
      if (waiter->exit_fd >= 0 && !waiter->exited) {
        fds.push_back(pollfd{waiter->exit_fd, POLLIN, 0});
        ids.push_back(id);
      }
    }
    if (!any_due) {
      lock.unlock();
      const int ready = ::poll(fds.data(), fds.size(), timeout);
      lock.lock();
      if (stopping_) break;
      if (ready < 0) continue;  // EINTR; nothing else can fail here
      if (fds[0].revents != 0) {
        std::uint64_t count;
        (void)!::read(wake_fd_, &count, sizeof count);
      }
      if ((fds[1].revents & (fds[1].events | POLLERR)) || (blind && ready == 0)) {
        if (!blind) events_->acknowledge();
        ++generation_;
        for (const auto& [id, waiter] : waiters_) waiter->due = !waiter->result;
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        // The waiter may have gone, and its descriptor number with it.
        const auto it = waiters_.find(ids[i]);
        if (it == waiters_.end() || it->second->exit_fd != fds[i].fd) continue;
        it->second->exited = true;
        it->second->due = true;
      }
    }
    std::map<std::uint64_t, Waiter*> due;
    for (const auto& [id, waiter] : waiters_) {
      if (!waiter->due) continue;
      waiter->due = false;
      if (!waiter->result) due.emplace(id, waiter.get());
    }
    if (!due.empty()) check(lock, due);
  }
}

void MountWatcher::check(std::unique_lock<std::mutex>& lock, const std::map<std::uint64_t, Waiter*>& due) {
  // Targets are copied, since a waiter that times out during the question
  // takes its own with it.
  std::vector<std::string> targets;
  std::vector<std::vector<std::uint64_t>> ids;
  {
    std::map<std::string_view, std::size_t> index;
    for (const auto& [id, waiter] : due) {
      const auto [it, added] = index.emplace(waiter->target, targets.size());
      if (added) {
        targets.push_back(waiter->target);
        ids.emplace_back();
      }
      ids[it->second].push_back(id);
    }
  }
  lock.unlock();
  // One question for every waiter: where the host must read the table to
  // answer, it reads it once.
  const auto answer = host_.mounted_at(targets);
  std::set<std::uint64_t> mounted;
  if (const auto* found = std::get_if<std::vector<bool>>(&answer)) {
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if ((*found)[i]) mounted.insert(ids[i].begin(), ids[i].end());
    }
  }
  lock.lock();
  const auto* error = std::get_if<IoError>(&answer);
  for (const auto& [id, ignored] : due) {
    const auto it = waiters_.find(id);
    if (it == waiters_.end()) continue;
    Waiter& waiter = *it->second;
    if (error != nullptr) {
      waiter.result = *error;
    } else if (mounted.contains(id)) {
      waiter.result = Outcome::mounted;
    } else if (waiter.exited) {
      waiter.result = Outcome::exited;
    } else {
      continue;
    }
    waiter.settled.notify_one();
  }
}

}  // namespace orvex::mounter
