// SIGINT and SIGTERM as an event that a thread can wait for.
//
// The signals keep their default action (ending the process at once) until
// `arm` is called as serving begins; from then on they stay caught for the
// life of the process, and the handler only wakes the waiting thread.
#pragma once

namespace orvex {

class ShutdownSignal {
 public:
  // Creates the wake-up channel. Throws std::system_error on failure.
  // The pipe is never closed: the handlers stay installed for the rest of
  // the process and may still write to it.
  ShutdownSignal();
  ShutdownSignal(const ShutdownSignal&) = delete;
  ShutdownSignal& operator=(const ShutdownSignal&) = delete;

  // Registers the handlers. Call once, before the first connection is taken,
  // so that anyone who has been served can also stop us cleanly.
  void arm();

  // Blocks until SIGINT or SIGTERM arrives (at once if SIGINT could not be
  // registered) and logs "shutdown signal received".
  void wait();

 private:
  bool interrupt_armed_ = false;
};

}  // namespace orvex
