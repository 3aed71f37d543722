#include "host/stragglers.h"

#include <sys/wait.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace orvex::host {
namespace {

// True once `pid` is reaped, or is no child of ours to reap.
bool reap_if_ended(pid_t pid) {
  int status = 0;
  pid_t reaped;
  while ((reaped = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  return reaped != 0;
}

}  // namespace

struct Stragglers::State {
  explicit State(std::size_t max) : max_threads(max) {}

  void sweep_locked() { std::erase_if(listed, reap_if_ended); }

  const std::size_t max_threads;
  // Guards both: taken for a count or a sweep, never across a blocking wait.
  mutable std::mutex mutex;
  std::size_t threads = 0;
  std::vector<pid_t> listed;
};

Stragglers::Stragglers(std::size_t max_threads) : state_(std::make_shared<State>(max_threads)) {}

void Stragglers::adopt(pid_t pid) {
  const std::lock_guard adopting(state_->mutex);
  if (state_->threads < state_->max_threads) {
    try {
      std::thread([state = state_, pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        const std::lock_guard reaped(state->mutex);
        --state->threads;
        // A stuck wait that ended may have freed others stuck on the same.
        state->sweep_locked();
      }).detach();
      ++state_->threads;
      return;
    } catch (const std::system_error&) {
      // No thread to be had: listed like one past the cap.
    }
  }
  state_->listed.push_back(pid);
}

void Stragglers::sweep() {
  const std::lock_guard lock(state_->mutex);
  state_->sweep_locked();
}

std::size_t Stragglers::TEST_threads() const {
  const std::lock_guard lock(state_->mutex);
  return state_->threads;
}

std::size_t Stragglers::TEST_listed() const {
  const std::lock_guard lock(state_->mutex);
  return state_->listed.size();
}

}  // namespace orvex::host
