// Children that a host command killed but could not reap in time: a kill
// does not end a process in an uninterruptible wait (a FUSE request its
// server has read and never answers, a hung network file system) until it
// leaves that wait. Each is reaped by a thread of its own, at most
// `max_threads` at once; past that it is listed instead, and reaped by the
// first sweep after it ends. Until then it is a zombie: one entry in the
// process table, no memory.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>

namespace orvex::host {

// Safe to share between threads. Its threads outlive it if they must.
class Stragglers {
 public:
  explicit Stragglers(std::size_t max_threads);

  // Takes over the reaping of `pid`, a child of this process that nothing
  // else waits for.
  void adopt(pid_t pid);

  // Reaps every listed child that has ended, without waiting for any.
  void sweep();

  std::size_t TEST_threads() const;
  std::size_t TEST_listed() const;

 private:
  struct State;
  const std::shared_ptr<State> state_;
};

}  // namespace orvex::host
