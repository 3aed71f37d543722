// A pool of threads for work that blocks (host commands, waiting for mounts),
// so that gRPC's own threads never do.
//
// Threads are created on demand up to `max_threads`; a thread that has been
// idle for `keep_alive` retires; the last one to retire returns free heap
// memory to the system. Jobs beyond the limit wait in a FIFO queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace orvex::rpc {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 512, std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
  // Waits until every queued job has run and every thread has ended.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues a job. A job must not throw; one that does ends only itself.
  // Throws std::system_error when no thread exists and none can be created.
  void submit(std::function<void()> job);

  // Threads alive now (running or idle); only tests ask.
  std::size_t TEST_thread_count() const;

 private:
  void work();

  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;
  // Guards every member below; never held while a job runs.
  mutable std::mutex mutex_;
  std::condition_variable job_ready_;
  std::condition_variable drained_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace orvex::rpc
