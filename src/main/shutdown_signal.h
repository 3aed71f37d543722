// SIGINT and SIGTERM as an event that a thread can wait for.
//
// The signals keep their default action (ending the process at once) until
// `wait` is first called; from then on they stay caught for the life of the
// process, and the handler only wakes the waiting thread.
#pragma once

namespace orvex {

class ShutdownSignal {
 public:
  // Creates the wake-up channel. Throws std::system_error on failure.
  ShutdownSignal();
  ~ShutdownSignal();
  ShutdownSignal(const ShutdownSignal&) = delete;
  ShutdownSignal& operator=(const ShutdownSignal&) = delete;

  // Registers the handlers, then blocks until SIGINT or SIGTERM arrives and
  // logs "shutdown signal received". Call once.
  void wait();
};

}  // namespace orvex
