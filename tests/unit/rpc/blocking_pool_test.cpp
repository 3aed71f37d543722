#include "rpc/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orvex::rpc {
namespace {

using namespace std::chrono_literals;

// Waits are bounded only so that a broken pool fails the test instead of
// hanging it; the bound says nothing about speed.
constexpr auto patience = 60s;

// Counts events; a test waits until a number of them have happened.
class Counter {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  bool wait_for(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [&] { return count_ >= count; });
  }
  int count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// Holds jobs until opened. Declared after the pool in a test, its OpenOnExit
// companion opens it before the pool's destructor waits for those jobs.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

struct OpenOnExit {
  std::vector<Gate*> gates;
  ~OpenOnExit() {
    for (Gate* gate : gates) gate->open();
  }
};

TEST(BlockingPool, BlockedJobsRunConcurrentlyEachOnItsOwnThread) {
  constexpr int jobs = 8;
  Counter started;
  Gate release;
  std::mutex ids_mutex;
  std::set<std::thread::id> ids;
  BlockingPool pool(jobs, 10s);
  const OpenOnExit guard{{&release}};

  for (int i = 0; i < jobs; ++i) {
    pool.submit([&] {
      {
        std::lock_guard lock(ids_mutex);
        ids.insert(std::this_thread::get_id());
      }
      started.add();
      release.wait();
    });
  }
  // No job is released before all have started, so they all run at once.
  ASSERT_TRUE(started.wait_for(jobs)) << started.count() << " of " << jobs << " started";
  EXPECT_EQ(pool.TEST_thread_count(), static_cast<std::size_t>(jobs));
  std::lock_guard lock(ids_mutex);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(jobs));
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
}

TEST(BlockingPool, JobsBeyondTheLimitWaitAndRunInOrder) {
  Counter started;
  Counter queued_done;
  Gate release_first;
  Gate release_second;
  std::mutex order_mutex;
  std::vector<std::string> order;
  std::atomic<bool> second_finished = false;
  BlockingPool pool(2, 10s);
  const OpenOnExit guard{{&release_first, &release_second}};

  pool.submit([&] {
    started.add();
    release_first.wait();
  });
  pool.submit([&] {
    started.add();
    release_second.wait();
    second_finished = true;
  });
  ASSERT_TRUE(started.wait_for(2));

  for (const char* name : {"c", "d", "e"}) {
    pool.submit([&, name] {
      {
        std::lock_guard lock(order_mutex);
        order.emplace_back(name);
      }
      queued_done.add();
    });
  }
  // Both threads are held, so nothing queued can have run and no third
  // thread may exist.
  EXPECT_EQ(pool.TEST_thread_count(), 2u);
  EXPECT_EQ(queued_done.count(), 0);

  release_first.open();
  ASSERT_TRUE(queued_done.wait_for(3));
  {
    std::lock_guard lock(order_mutex);
    EXPECT_EQ(order, (std::vector<std::string>{"c", "d", "e"}));
  }
  EXPECT_FALSE(second_finished);
}

TEST(BlockingPool, IdleThreadsRetireAndThePoolStaysUsable) {
  constexpr int jobs = 4;
  Counter started;
  Gate release;
  BlockingPool pool(jobs, 20ms);
  const OpenOnExit guard{{&release}};

  for (int i = 0; i < jobs; ++i) {
    pool.submit([&] {
      started.add();
      release.wait();
    });
  }
  ASSERT_TRUE(started.wait_for(jobs));
  EXPECT_EQ(pool.TEST_thread_count(), static_cast<std::size_t>(jobs));
  release.open();

  const auto give_up = std::chrono::steady_clock::now() + patience;
  while (pool.TEST_thread_count() != 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(pool.TEST_thread_count(), 0u);

  Counter ran;
  pool.submit([&] { ran.add(); });
  EXPECT_TRUE(ran.wait_for(1));
}

TEST(BlockingPool, ThrowingJobsDoNotStopLaterOnes) {
  Counter ran;
  BlockingPool pool(1, 10s);
  pool.submit([] { throw std::runtime_error("job failed"); });
  pool.submit([] { throw 42; });
  pool.submit([&] { ran.add(); });
  pool.submit([&] { ran.add(); });
  EXPECT_TRUE(ran.wait_for(2));
  EXPECT_LE(pool.TEST_thread_count(), 1u);
}

TEST(BlockingPool, DestructorRunsEveryQueuedJobFirst) {
  constexpr int queued = 50;
  std::atomic<int> ran = 0;
  Counter started;
  Gate release;
  {
    BlockingPool pool(2, 10s);
    const OpenOnExit guard{{&release}};
    for (int i = 0; i < 2; ++i) {
      pool.submit([&] {
        started.add();
        release.wait();
      });
    }
    ASSERT_TRUE(started.wait_for(2));
    for (int i = 0; i < queued; ++i) pool.submit([&] { ++ran; });
    EXPECT_EQ(ran, 0);
  }  // the guard opens the gate, then the pool is destroyed with the queue full
  EXPECT_EQ(ran, queued);
}

}  // namespace
}  // namespace orvex::rpc
