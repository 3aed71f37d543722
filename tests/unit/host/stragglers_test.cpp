#include "host/stragglers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace orvex::host {
namespace {

// A child that runs until killed, as one stuck in the kernel does until it
// leaves its wait.
pid_t stuck_child() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    while (true) ::pause();
  }
  return pid;
}

bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

template <typename Done>
void wait_until(Done done) {
  while (!done()) std::this_thread::yield();
}

// Past the cap no thread is made: the child is reaped by a sweep once it has
// ended, and a sweep never waits for one that has not.
TEST(Stragglers, ThreadsUpToTheCapThenSweeps) {
  Stragglers stragglers(1);
  const pid_t first = stuck_child();
  const pid_t second = stuck_child();
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  stragglers.adopt(first);
  stragglers.adopt(second);
  EXPECT_EQ(stragglers.TEST_threads(), 1u);
  EXPECT_EQ(stragglers.TEST_listed(), 1u);
  stragglers.sweep();
  EXPECT_EQ(stragglers.TEST_listed(), 1u);

  ::kill(first, SIGKILL);
  wait_until([&] { return stragglers.TEST_threads() == 0; });
  EXPECT_TRUE(reaped(first));

  ::kill(second, SIGKILL);
  wait_until([&] {
    stragglers.sweep();
    return stragglers.TEST_listed() == 0;
  });
  EXPECT_TRUE(reaped(second));
}

}  // namespace
}  // namespace orvex::host
