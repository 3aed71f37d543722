#include "rpc/blocking_pool.h"

#include <malloc.h>

#include <system_error>
#include <thread>

namespace orvex::rpc {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(max_threads), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  job_ready_.notify_all();
  drained_.wait(lock, [this] { return threads_ == 0; });
}

void BlockingPool::submit(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  queue_.push_back(std::move(job));
  if (idle_ > 0) job_ready_.notify_one();
  // Each idle thread takes one queued job; beyond them, a new thread or, at
  // the limit, the first thread to finish.
  if (queue_.size() <= idle_ || threads_ >= max_threads_) return;
  try {
    std::thread(&BlockingPool::work, this).detach();
    ++threads_;
  } catch (const std::system_error&) {
    if (threads_ == 0) {
      queue_.pop_back();
      throw;
    }
    // Otherwise a running thread takes the job when it is free.
  }
}

std::size_t BlockingPool::TEST_thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool woken = job_ready_.wait_for(lock, keep_alive_, [this] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woken) break;  // idle for keep_alive: retire
      continue;
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // The job owns its error reporting; the pool only survives it.
    }
    lock.lock();
  }
  if (--threads_ > 0) return;
  drained_.notify_all();
  if (stopping_) return;
  // The last thread of a burst: hand the heap that the burst grew (in every
  // arena its threads used) back to the system, or it stays with us.
  lock.unlock();
  ::malloc_trim(0);
}

}  // namespace orvex::rpc
