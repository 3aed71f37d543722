// CPU per change of a 10,000-mount table while publishes wait: one waiter
// against 200 (the watcher asks the host once per change for all), with the
// kernel answering and with the table alone (read and scanned once per change),
// and, as the baseline, what reading and scanning once per waiter costs. Beside
// them, what one question "which other targets are bound to this shared mount"
// costs on a node of 110 pods, 30 of them bound to it. Needs root:
// it builds the table in a private mount namespace of its own before the
// benchmarks start.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "host/mount_table.h"
#include "kubelet/target.h"
#include "mounter/mount_watcher.h"
#include "mounter/share.h"
#include "host/system_host.h"

namespace {

using orvex::host::Host;
using orvex::IoError;
using orvex::mounter::MountWatcher;
using orvex::host::SystemHost;

std::string root;
constexpr int table_size = 10000;
// The kubelet's default limit of pods on a node, and how many of them use
// the shared mount.
constexpr int pods = 110;
constexpr int sharing_pods = 30;

// The real host, and a way to wait for the watcher's next question without
// spinning (which would count as CPU).
class CountingHost final : public Host {
 public:
  explicit CountingHost(SystemHost::MountAnswers answers) : real_(64, answers) {}
  orvex::host::CommandResult run(const std::vector<std::string>& argv, std::chrono::nanoseconds bound,
                                 orvex::host::Capture capture) override {
    return real_.run(argv, bound, capture);
  }
  std::variant<std::string, IoError> mountinfo() override { return real_.mountinfo(); }
  std::variant<std::vector<bool>, IoError> mounted_at(const std::vector<std::string>& targets) override {
    auto answer = real_.mounted_at(targets);
    {
      const std::lock_guard lock(mutex_);
      ++questions_;
    }
    asked_.notify_all();
    return answer;
  }
  std::variant<std::vector<std::optional<std::uint64_t>>, IoError> mount_devices(
      const std::vector<std::string>& paths) override {
    return real_.mount_devices(paths);
  }
  orvex::host::Liveness probe(const std::string& path, std::chrono::nanoseconds bound) override {
    return real_.probe(path, bound);
  }
  orvex::host::ProcessWatch watch_exit(pid_t pid, const std::string& unit) override {
    return real_.watch_exit(pid, unit);
  }
  std::optional<IoError> make_directories(const std::string& path, std::chrono::nanoseconds bound) override {
    return real_.make_directories(path, bound);
  }
  void remove_directory(const std::string& path) override { real_.remove_directory(path); }
  std::variant<std::vector<std::string>, IoError> list_directory(const std::string& path) override {
    return real_.list_directory(path);
  }
  void remove_empty_tree(const std::string& path) override { real_.remove_empty_tree(path); }
  std::variant<std::string, IoError> node_key() override { return real_.node_key(); }
  std::variant<orvex::host::PrivateFile, IoError> write_private_file(const std::string& text) override {
    return real_.write_private_file(text);
  }
  void remove_file(const std::string& path) override { real_.remove_file(path); }
  int remove_private_files_older_than(std::chrono::seconds age) override {
    return real_.remove_private_files_older_than(age);
  }

  long questions() {
    const std::lock_guard lock(mutex_);
    return questions_;
  }
  void wait_questions(long n) {
    std::unique_lock lock(mutex_);
    asked_.wait(lock, [&] { return questions_ >= n; });
  }

 private:
  SystemHost real_;
  std::mutex mutex_;
  std::condition_variable asked_;
  long questions_ = 0;
};

// Mounts or unmounts a tmpfs that no one waits for: one change each call.
void change_table(bool& mounted) {
  const std::string extra = root + "/extra";
  if (mounted) {
    ::umount(extra.c_str());
  } else {
    ::mount("bench", extra.c_str(), "tmpfs", 0, nullptr);
  }
  mounted = !mounted;
}

void BM_WatcherCpuPerTableChange(benchmark::State& state) {
  const auto waiters = static_cast<int>(state.range(0));
  CountingHost host(state.range(1) != 0 ? SystemHost::MountAnswers::kernel_if_able : SystemHost::MountAnswers::table);
  MountWatcher watcher(host, std::make_unique<orvex::host::SystemTableEvents>());
  std::vector<std::thread> threads;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
  std::atomic<bool> done = false;
  for (int i = 0; i < waiters; ++i) {
    threads.emplace_back([&, i] {
      const std::string target = root + "/never/" + std::to_string(i);
      // Deadlines renewed, so the threads end soon after the benchmark.
      while (!done) {
        (void)watcher.wait(watcher.enter(target, watcher.generation()),
                           std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(2)));
      }
    });
  }
  while (watcher.waiting() < static_cast<std::size_t>(waiters))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  bool mounted = false;
  for (auto _ : state) {
    const long before = host.questions();
    change_table(mounted);
    host.wait_questions(before + 1);
  }
  done = true;
  for (auto& thread : threads) thread.join();
  if (mounted) change_table(mounted);
}
BENCHMARK(BM_WatcherCpuPerTableChange)
    ->ArgNames({"waiters", "kernel"})
    ->ArgsProduct({{1, 200}, {1, 0}})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The baseline: every waiter reads and scans the table itself.
void BM_ReadAndScanPerWaiter(benchmark::State& state) {
  SystemHost host;
  const std::string target = root + "/never/0";
  for (auto _ : state) {
    for (int i = 0; i < state.range(0); ++i) {
      const auto table = host.mountinfo();
      benchmark::DoNotOptimize(orvex::host::is_mounted(std::get<std::string>(table), target));
    }
  }
}
BENCHMARK(BM_ReadAndScanPerWaiter)
    ->Arg(1)
    ->Arg(200)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Each call answers one unpublish's question about the shared mount.
void BM_OtherTargetsOfASharedMount(benchmark::State& state) {
  SystemHost host(64, state.range(0) != 0 ? SystemHost::MountAnswers::kernel_if_able : SystemHost::MountAnswers::table);
  const std::string kubelet = root + "/kubelet";
  struct stat st {};
  if (::stat(orvex::kubelet::shared_directory(kubelet, std::string(32, 'a')).c_str(), &st) != 0) {
    state.SkipWithError("no shared mount");
    return;
  }
  const std::string except = orvex::kubelet::target_path(kubelet, "0", "pv");
  std::size_t found = 0;
  for (auto _ : state) {
    auto others = orvex::mounter::other_targets(host, kubelet, "pv", st.st_dev, except);
    found = std::get<std::vector<std::string>>(others).size();
  }
  state.counters["others"] = static_cast<double>(found);
  state.counters["table_reads"] = static_cast<double>(host.TEST_table_reads());
}
BENCHMARK(BM_OtherTargetsOfASharedMount)
    ->ArgNames({"kernel"})
    ->Arg(1)
    ->Arg(0)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

bool build_table() {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  char pattern[] = "/tmp/orvex-watcher-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return false;
  root = pattern;
  if (::mount("bench", root.c_str(), "tmpfs", 0, nullptr) != 0) return false;
  std::filesystem::create_directories(root + "/extra");
  for (int i = 0; i < table_size; ++i) {
    const std::string dir = root + "/m/" + std::to_string(i);
    std::filesystem::create_directories(dir);
    if (::mount("bench", dir.c_str(), "tmpfs", 0, nullptr) != 0) return false;
  }
  const std::string kubelet = root + "/kubelet";
  const std::string shared = orvex::kubelet::shared_directory(kubelet, std::string(32, 'a'));
  std::filesystem::create_directories(shared);
  if (::mount("bench", shared.c_str(), "tmpfs", 0, nullptr) != 0) return false;
  for (int i = 0; i < pods; ++i) {
    const std::string target = orvex::kubelet::target_path(kubelet, std::to_string(i), "pv");
    std::filesystem::create_directories(target);
    // The other pods' targets: mounts of their own.
    const int bound = i < sharing_pods ? ::mount(shared.c_str(), target.c_str(), nullptr, MS_BIND, nullptr)
                                       : ::mount("bench", target.c_str(), "tmpfs", 0, nullptr);
    if (bound != 0) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists: unshare refuses a multi-threaded process.
  if (::geteuid() != 0 || !build_table()) {
    std::fprintf(stderr, "needs root, to mount %d tmpfs in a private mount namespace\n", table_size);
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The mounts end with this process's namespace; the directory under them
  // is the only trace outside it.
  ::umount2(root.c_str(), MNT_DETACH);
  ::rmdir(root.c_str());
  return 0;
}
