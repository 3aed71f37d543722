#include "mounter/mount_watcher.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <future>
#include <thread>

#include "fake_host.h"

namespace orvex::mounter {
namespace {

using namespace std::chrono_literals;
using Outcome = MountWatcher::Outcome;
using test_support::FakeHost;

std::string text_of(const MountWatcher::Result& result) {
  if (const auto* error = std::get_if<IoError>(&result)) return to_string(Io{*error});
  switch (std::get<Outcome>(result)) {
    case Outcome::mounted:
      return "mounted";
    case Outcome::exited:
      return "exited";
    case Outcome::timed_out:
      return "timed out";
  }
  return "?";
}

void wait_until(const std::function<bool()>& done) {
  while (!done()) std::this_thread::yield();
}

class MountWatcherTest : public ::testing::Test {
 protected:
  MountWatcherTest() : watcher(host, host.table_events()) {}

  // Waits for `target` in another thread, as a publish would after its own
  // first read found nothing.
  std::future<std::string> wait_for(const std::string& target, int exit_fd = -1, std::chrono::nanoseconds limit = 30s) {
    const std::uint64_t since = watcher.generation();
    return std::async(std::launch::async, [this, target, since, exit_fd, limit] {
      const std::uint64_t id = watcher.enter(target, since);
      if (exit_fd >= 0) watcher.watch_program(id, exit_fd, false);
      return text_of(watcher.wait(id, std::chrono::steady_clock::now() + limit));
    });
  }

  int questions() const { return static_cast<int>(host.questions().size()); }

  FakeHost host;
  MountWatcher watcher;
};

TEST_F(MountWatcherTest, EachChangeIsOneQuestionForAllWaiters) {
  std::vector<std::future<std::string>> waits;
  for (int i = 0; i < 50; ++i) waits.push_back(wait_for("/t/" + std::to_string(i)));
  wait_until([&] { return watcher.waiting() == 50; });

  host.touch_table();  // a change that concerns none of them
  wait_until([&] { return questions() == 1; });
  EXPECT_EQ(host.questions().front().size(), 50u);
  std::string table;
  for (int i = 0; i < 50; i += 2) table += "1 2 0:1 / /t/" + std::to_string(i) + " rw\n";
  host.set_raw_table(table);  // half of them, in one change

  for (int i = 0; i < 50; i += 2) EXPECT_EQ(waits[i].get(), "mounted") << i;
  EXPECT_EQ(watcher.waiting(), 25u);
  EXPECT_EQ(questions(), 2);
  for (int i = 1; i < 50; i += 2) table += "1 2 0:1 / /t/" + std::to_string(i) + " rw\n";
  host.set_raw_table(table);
  for (int i = 1; i < 50; i += 2) EXPECT_EQ(waits[i].get(), "mounted") << i;
  EXPECT_EQ(questions(), 3);
}

TEST_F(MountWatcherTest, AChangeBeforeTheWaitBeganIsNotMissed) {
  const std::uint64_t since = watcher.generation();
  host.add_mount("/t");  // after the caller's own read, before it waits
  wait_until([&] { return watcher.generation() != since; });

  EXPECT_EQ(text_of(watcher.wait(watcher.enter("/t", since), std::chrono::steady_clock::now() + 30s)), "mounted");
  EXPECT_EQ(questions(), 1);
}

TEST_F(MountWatcherTest, AnEndedProgramIsDecidedByAQuestion) {
  // Its mount may have come just before the end.
  for (const bool mounted : {false, true}) {
    const pid_t pid = mounted ? 7 : 8;
    const int fd = host.watch_exit(pid, "unit").fd;
    auto waited = wait_for("/p" + std::to_string(pid), fd);
    wait_until([&] { return watcher.waiting() == 1; });
    if (mounted) host.set_raw_table("1 2 0:1 / /p7 rw\n");
    host.end_process(pid);

    EXPECT_EQ(waited.get(), mounted ? "mounted" : "exited");  // the watcher closed fd
  }
}

TEST_F(MountWatcherTest, WithoutAChangeOnlyTheDeadlineEndsTheWait) {
  EXPECT_EQ(wait_for("/t", -1, 20ms).get(), "timed out");
  EXPECT_EQ(questions(), 0);
}

TEST_F(MountWatcherTest, AFailedQuestionEndsTheWaitsItWasToDecide) {
  auto waited = wait_for("/t");
  wait_until([&] { return watcher.waiting() == 1; });
  host.fail_mounted_at_call(1, io_error_from_errno(EIO));
  host.touch_table();

  EXPECT_EQ(waited.get(), to_string(Io{io_error_from_errno(EIO)}));
}

// While it lives, this process can open no descriptor.
class NoDescriptorsLeft {
 public:
  NoDescriptorsLeft() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const rlimit none{0, saved_.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &none);
  }
  NoDescriptorsLeft(const NoDescriptorsLeft&) = delete;
  NoDescriptorsLeft& operator=(const NoDescriptorsLeft&) = delete;
  ~NoDescriptorsLeft() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// Reports no change ever, as table events whose file could not be opened.
class NoEvents final : public host::TableEvents {
 public:
  pollfd changes() override { return pollfd{-1, POLLPRI, 0}; }
  void acknowledge() override {}
};

// A watcher short of a descriptor to sleep on still settles its waits, and
// stops, by looking now and then.
TEST(MountWatcherWithoutDescriptors, WaitsAreSettledAndTheWatcherStops) {
  for (const bool eventfd_made : {false, true}) {
    SCOPED_TRACE(eventfd_made ? "no table events" : "no eventfd");
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime needs descriptors of its own while the
    // watcher's thread starts, and reports nonsense without them.
    if (!eventfd_made) continue;
#endif
    FakeHost host;
    std::unique_ptr<MountWatcher> watcher;
    if (eventfd_made) {
      watcher = std::make_unique<MountWatcher>(host, std::make_unique<NoEvents>());
    } else {
      auto events = host.table_events();
      const NoDescriptorsLeft none;
      watcher = std::make_unique<MountWatcher>(host, std::move(events));
    }
    const std::uint64_t since = watcher->generation();
    host.add_mount("/t");
    // Without an eventfd, the change is seen but the wait that it makes due
    // at once has no way to wake the thread; without events, the change is
    // not reported at all.
    if (!eventfd_made) wait_until([&] { return watcher->generation() != since; });
    const std::uint64_t id = watcher->enter("/t", since);
    EXPECT_EQ(text_of(watcher->wait(id, std::chrono::steady_clock::now() + 30s)), "mounted");
    watcher.reset();  // returns: the thread sleeps no longer than a tick
  }
}

}  // namespace
}  // namespace orvex::mounter
