// How long after its mount appears a publish is answered, for one or more
// driver binaries side by side. Each driver runs with the process tests'
// stand-ins (systemd-run mounts a tmpfs D ms after it returns); this program
// watches the same mount table as a reference client and notes when each
// target appears. Run it as root in a private mount namespace:
//
//   unshare --mount --propagation private -- orvex_publish_latency --runs 30 NAME=DRIVER...
//
// Prints, per driver and D, the reply time minus the mount time (p50, p99,
// max), then the same for 100 concurrent publishes of different targets with
// their wall time against that of one, then the driver's anonymous memory
// idle, during a burst of 512 waiting publishes and 12 s after it.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver_process.h"
#include "mount_clock.h"
#include "files.h"
#include "host/mount_table.h"

namespace {

using orvex::bench::Clock;
using namespace std::chrono_literals;
namespace v1 = ::csi::v1;

using orvex::bench::MountClock;
using orvex::bench::ms;
using orvex::bench::read_table;

// A driver under test: the name printed in its rows and the binary launched for it, taken from a
// NAME=DRIVER argument split at its first '='.
struct Driver {
  std::string name;
  std::string binary;
};

class Session {
 public:
  Session(const Driver& driver, const std::filesystem::path& dir, int delay_ms) : dir_(dir) {
    std::filesystem::create_directories(dir / "standin");
    socket_ = dir / "csi.sock";
    char delay[32];
    // Formats the delay as seconds with three decimals: 120 becomes "0.120" and 3000 becomes
    // "3.000".
    std::snprintf(delay, sizeof delay, "%d.%03d", delay_ms / 1000, delay_ms % 1000);
    process_ = std::make_unique<orvex::test_support::DriverProcess>(
        orvex::test_support::DriverOptions{
            .args = {"--endpoint", "unix://" + socket_.string(), "--node-id", "bench", "--use-nsenter", "false"},
            .env = {{"PATH", std::string(ORVEX_STANDINS) + ":" + std::getenv("PATH")},
                    {"STANDIN_DIR", (dir / "standin").string()},
                    {"STANDIN_DELAY", delay},
                    {"NO_COLOR", "1"}},
            .binary = driver.binary},
        dir.string());
    std::ofstream(dir / "standin/mode") << "late\n";
    // Waits at most 3000 × 10 ms = 30 s for the socket. The stub is made either way, and
    // wait_for_ready in publish lets an early call wait for the server instead of failing.
    for (int i = 0; i < 3000 && !std::filesystem::exists(socket_); ++i) std::this_thread::sleep_for(10ms);
    node_ = v1::Node::NewStub(orvex::test_support::connect(socket_));
  }

  bool publish(const std::string& target) {
    grpc::ClientContext context;
    // Without this, a call made before the driver listens would fail at once rather than wait for
    // the channel to connect.
    context.set_wait_for_ready(true);
    v1::NodePublishVolumeResponse reply;
    return node_
        ->NodePublishVolume(&context, orvex::test_support::publish_request("vol", target, {{"bucketName", "b"}}), &reply)
        .ok();
  }
  // The status is ignored because this only clears the target between runs, so the next run
  // publishes onto an unmounted path.
  void unpublish(const std::string& target) {
    grpc::ClientContext context;
    v1::NodeUnpublishVolumeRequest request;
    request.set_volume_id("vol");
    request.set_target_path(target);
    v1::NodeUnpublishVolumeResponse reply;
    (void)node_->NodeUnpublishVolume(&context, request, &reply);
  }
  // Targets are t0, t1, … under the session directory, one per index, so concurrent publishes
  // never share a target.
  std::string target(int i) const { return (dir_ / ("t" + std::to_string(i))).string(); }

  // The driver's anonymous resident memory.
  long anonymous_kib() const {
    // Reads RssAnon from the driver's /proc status. atol skips the spaces and stops at " kB", so
    // "RssAnon:    5120 kB" gives 5120. The result is -1 when no such line is found.
    std::ifstream status("/proc/" + std::to_string(process_->pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("RssAnon:")) return std::atol(line.c_str() + 8);
    }
    return -1;
  }

 private:
  std::filesystem::path dir_;
  std::filesystem::path socket_;
  std::unique_ptr<orvex::test_support::DriverProcess> process_;
  std::unique_ptr<v1::Node::Stub> node_;
};

struct Summary {
  double p50, p99, max;
};

// Sorts the values and picks index q·n, clamped to n−1. With 30 values, p50 is index 15, and p99
// is index 29 (29.7 truncated), which is the same as max.
Summary summarise(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto at = [&](double q) {
    return values[std::min(values.size() - 1, static_cast<std::size_t>(q * static_cast<double>(values.size())))];
  };
  return {at(0.5), at(0.99), values.back()};
}

}  // namespace

// Arguments that are neither --runs N nor NAME=DRIVER are ignored, and --runs is read with atoi.
int main(int argc, char** argv) {
  int runs = 30;
  std::vector<Driver> drivers;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (const auto eq = arg.find('='); eq != std::string::npos) {
      drivers.push_back({arg.substr(0, eq), arg.substr(eq + 1)});
    }
  }
  if (drivers.empty() || ::geteuid() != 0) {
    std::fprintf(stderr, "usage (as root, in a private mount namespace): %s [--runs N] NAME=DRIVER...\n", argv[0]);
    return 2;
  }
  const orvex::test_support::TempDir root;
  // On each change of the table, the clock reads the whole table once and checks every target
  // still pending against it.
  MountClock clock([](const std::vector<std::string>& targets) {
    const std::string table = read_table();
    std::vector<bool> mounted;
    for (const auto& target : targets) mounted.push_back(orvex::host::is_mounted(table, target));
    return mounted;
  });

  std::printf("reply minus mount time, ms (%d runs each)\n%-10s %6s %8s %8s %8s\n", runs, "driver", "D", "p50", "p99",
              "max");
  int session = 0;
  for (const int delay : {0, 10, 50, 120, 260}) {
    for (const Driver& driver : drivers) {
      Session s(driver, root / std::to_string(session++), delay);
      std::vector<double> lags;
      for (int run = 0; run < runs; ++run) {
        const std::string target = s.target(run);
        // The target is registered before the call, so its appearance is noted even when the mount
        // shows up before the reply. The lag is reply time minus appearance, so it is positive
        // when the reply comes later.
        clock.expect(target);
        if (!s.publish(target)) std::fprintf(stderr, "%s: publish failed\n", driver.name.c_str());
        // The reply time is taken right after the call returns and before appeared(), which may
        // block until the clock's note arrives.
        const auto replied = Clock::now();
        lags.push_back(ms(replied - clock.appeared(target)));
        s.unpublish(target);
      }
      const Summary sum = summarise(lags);
      std::printf("%-10s %6d %8.2f %8.2f %8.2f\n", driver.name.c_str(), delay, sum.p50, sum.p99, sum.max);
    }
  }

  std::printf("\n100 concurrent publishes of different targets, D = 50 ms\n%-10s %8s %8s %8s %12s %12s\n", "driver",
              "p50", "p99", "max", "wall (ms)", "one (ms)");
  for (const Driver& driver : drivers) {
    Session s(driver, root / std::to_string(session++), 50);
    // Index 1000 stays clear of targets 0–99. This single publish gives the one-call wall time the
    // burst is compared with.
    const std::string single = s.target(1000);
    clock.expect(single);
    auto began = Clock::now();
    s.publish(single);
    const double one = ms(Clock::now() - began);
    (void)clock.appeared(single);
    s.unpublish(single);

    std::vector<double> lags(100);
    std::vector<std::thread> callers;
    // All 100 targets are expected before any call starts, so the watcher can miss none of them.
    for (int i = 0; i < 100; ++i) clock.expect(s.target(i));
    began = Clock::now();
    for (int i = 0; i < 100; ++i) {
      callers.emplace_back([&, i] {
        s.publish(s.target(i));
        const auto replied = Clock::now();
        // Each thread writes only its own slot of lags, so the threads need no lock between them.
        lags[i] = ms(replied - clock.appeared(s.target(i)));
      });
    }
    for (auto& caller : callers) caller.join();
    const double wall = ms(Clock::now() - began);
    for (int i = 0; i < 100; ++i) s.unpublish(s.target(i));
    const Summary sum = summarise(lags);
    std::printf("%-10s %8.2f %8.2f %8.2f %12.1f %12.1f\n", driver.name.c_str(), sum.p50, sum.p99, sum.max, wall, one);
  }
  std::printf(
      "\nanonymous memory (RssAnon, KiB): idle, with 512 publishes waiting, 12 s after the burst\n%-10s %10s "
      "%10s %10s\n",
      "driver", "idle", "burst", "after");
  for (const Driver& driver : drivers) {
    // A 3 s delay keeps the 512 publishes waiting long enough for the 50 ms sampling loop to see
    // the burst.
    Session s(driver, root / std::to_string(session++), 3000);
    std::this_thread::sleep_for(1s);
    const long idle = s.anonymous_kib();
    std::vector<std::thread> callers;
    std::atomic<int> replied = 0;
    for (int i = 0; i < 512; ++i) {
      callers.emplace_back([&, i] {
        s.publish(s.target(i));
        ++replied;
      });
    }
    long peak = 0;
    // Samples memory every 50 ms until all 512 calls have replied, and keeps the highest reading
    // as the burst value.
    while (replied < 512) {
      peak = std::max(peak, s.anonymous_kib());
      std::this_thread::sleep_for(50ms);
    }
    for (auto& caller : callers) caller.join();
    for (int i = 0; i < 512; ++i) s.unpublish(s.target(i));
    // The third reading is taken 12 s after the unpublishes.
    std::this_thread::sleep_for(12s);
    std::printf("%-10s %10ld %10ld %10ld\n", driver.name.c_str(), idle, peak, s.anonymous_kib());
  }
  return 0;
}
