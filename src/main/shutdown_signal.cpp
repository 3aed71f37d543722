/*
 * Turns SIGINT and SIGTERM into a byte on a process-wide non-blocking pipe. The constructor
 * creates the pipe, arm installs handlers that write to it, and wait polls its read end, so the
 * object must exist before arm is called.
 */
#include "main/shutdown_signal.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>

#include "log/log.h"
#include "util/os_error.h"

namespace orvex {
namespace {

// Self-pipe: the handler's only action is a non-blocking write to it.
int wake_fds[2] = {-1, -1};

extern "C" void on_signal(int) {
  // Restoring errno hides the write's error from the interrupted code. A full pipe fails with
  // EAGAIN instead of blocking the handler.
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const auto written = ::write(wake_fds[1], &byte, 1);
  errno = saved;
}

bool install(int signal) {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return ::sigaction(signal, &action, nullptr) == 0;
}

}  // namespace

ShutdownSignal::ShutdownSignal() {
  if (::pipe2(wake_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "failed to create the signal channel");
  }
}

void ShutdownSignal::arm() {
  if (!install(SIGTERM)) {
    log::error(log::Target::driver, "failed to install SIGTERM handler", {{"error", os_error_text(errno)}});
  }
  interrupt_armed_ = install(SIGINT);
}

void ShutdownSignal::wait() {
  if (interrupt_armed_) {
    pollfd wake{wake_fds[0], POLLIN, 0};
    while (::poll(&wake, 1, -1) < 0 && errno == EINTR) {
    }
  }
  log::info(log::Target::driver, "shutdown signal received");
}

}  // namespace orvex
