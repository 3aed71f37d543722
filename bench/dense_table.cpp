// What a publish and an unpublish cost on a node with a large mount table,
// for one or more driver binaries side by side in one run. It enters a mount
// namespace of its own, fills it with N bind mounts at kubelet-style paths
// (secret and token volumes), and drives each driver with a compiled stand-in
// for systemd-run, systemctl, mount --bind and umount (standin.cpp:
// systemd-run returns at once and a tmpfs appears at the target just after).
// Each driver runs twice: as given, and with --share-mounts ("NAME+share"),
// where each run's pod is one more bind of a program that four other pods of
// the volume keep running. Run as root:
//
//   orvex_dense_bench [--runs 40] [--sizes 0,1000,5000] [--settle 60] NAME=DRIVER...
//
// For each N it prints the kernel's full table read; per driver the publish
// overhead (reply time minus the time the mount appeared, seen through the
// kernel, p50 and p99), the driver's CPU (utime+stime) per publish and per
// unpublish; and 100 publishes at once against the floor, the same launches
// with no driver, waited for with one read of the table per change. At the
// largest N, the driver's RSS and threads idle, at the peak of a 500-publish
// burst and --settle seconds after it. Every mount goes with the namespace
// when the program ends, and is detached before that on every way out.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <time.h>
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
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver_process.h"
#include "mount_clock.h"
#include "files.h"
#include "host/mount_table.h"
#include "host/system_host.h"

namespace {

using orvex::bench::Clock;
using namespace std::chrono_literals;
namespace v1 = ::csi::v1;

using orvex::bench::MountClock;
using orvex::bench::ms;
using orvex::bench::read_table;

// The bind mounts that make the table large, at paths like the kubelet's.
class Filler {
 public:
  explicit Filler(const std::string& root) : root_(root) {
    std::filesystem::create_directories(root_ + "/source");
  }
  bool grow_to(int n) {
    for (; made_ < n; ++made_) {
      char dir[160];
      std::snprintf(dir, sizeof dir, "%s/pods/%08x-aaaa-4bbb-8ccc-%012d/volumes/kubernetes.io~%s/vol-%d",
                    root_.c_str(), made_ / 10, made_ / 10, made_ % 2 == 0 ? "secret" : "projected", made_ % 10);
      std::filesystem::create_directories(dir);
      if (::mount((root_ + "/source").c_str(), dir, nullptr, MS_BIND, nullptr) != 0) return false;
    }
    return true;
  }

 private:
  const std::string root_;
  int made_ = 0;
};

// Where the links to the stand-in are: set once, before any thread.
std::string standins;

// The kubelet directory of every session: the filler's, so that a question
// about every pod on the node asks about all of the filler's pods too. Set
// once, before any thread.
std::string kubelet_dir;

class Session {
 public:
  // `share`: with --share-mounts, every target of the session one pod's
  // directory of one volume.
  Session(const std::string& binary, const std::filesystem::path& dir, const std::string& delay, bool share = false)
      : dir_(dir), share_(share), tag_(dir.filename().string()) {
    std::filesystem::create_directories(dir / "standin");
    socket_ = dir / "csi.sock";
    std::vector<std::string> args = {"--endpoint", "unix://" + socket_.string(), "--node-id", "bench",
                                     "--use-nsenter", "false", "--kubelet-dir", kubelet_dir};
    if (share) args.insert(args.end(), {"--share-mounts", "true"});
    process_ = std::make_unique<orvex::test_support::DriverProcess>(
        orvex::test_support::DriverOptions{
            .args = std::move(args),
            .env = {{"PATH", standins + ":" + std::getenv("PATH")},
                    {"STANDIN_DIR", (dir / "standin").string()},
                    {"STANDIN_DELAY", delay},
                    {"NO_COLOR", "1"},
                    {"ORVEX_LOG", "warn"}},
            .binary = binary},
        dir.string());
    for (int i = 0; i < 3000 && !std::filesystem::exists(socket_); ++i) std::this_thread::sleep_for(10ms);
    node_ = v1::Node::NewStub(orvex::test_support::connect(socket_));
    ::clock_getcpuclockid(process_->pid(), &cpu_clock_);
  }

  bool publish(const std::string& target) {
    grpc::ClientContext context;
    context.set_wait_for_ready(true);
    v1::NodePublishVolumeResponse reply;
    const auto status = node_->NodePublishVolume(
        &context, orvex::test_support::publish_request(volume_id(), target, {{"bucketName", "b"}}), &reply);
    if (!status.ok()) std::fprintf(stderr, "publish failed: %s\n", status.error_message().c_str());
    return status.ok();
  }
  void unpublish(const std::string& target) {
    grpc::ClientContext context;
    v1::NodeUnpublishVolumeRequest request;
    request.set_volume_id(volume_id());
    request.set_target_path(target);
    v1::NodeUnpublishVolumeResponse reply;
    const auto status = node_->NodeUnpublishVolume(&context, request, &reply);
    if (!status.ok()) std::fprintf(stderr, "unpublish failed: %s\n", status.error_message().c_str());
  }
  // As the kubelet lays it out, in the kubelet directory: the parent made,
  // the target left to the driver. Shared: one volume in every pod.
  std::string target(int i) const {
    const std::string volume = share_ ? "pv-shared" : "pv-" + std::to_string(i);
    const std::string parent = kubelet_dir + "/pods/" + tag_ + "-p" + std::to_string(i) +
                               "/volumes/kubernetes.io~csi/" + volume;
    std::filesystem::create_directories(parent);
    return parent + "/mount";
  }
  // utime+stime of all the driver's threads.
  double cpu_ms() const {
    timespec now{};
    ::clock_gettime(cpu_clock_, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
  }
  // VmRSS (KiB) and Threads from the driver's status.
  std::pair<long, long> rss_and_threads() const {
    std::ifstream status("/proc/" + std::to_string(process_->pid()) + "/status");
    long rss = -1;
    long threads = -1;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmRSS:")) rss = std::atol(line.c_str() + 6);
      if (line.starts_with("Threads:")) threads = std::atol(line.c_str() + 8);
    }
    return {rss, threads};
  }

 private:
  // Sessions side by side never share a mount with each other.
  std::string volume_id() const { return "vol-" + tag_; }

  std::filesystem::path dir_;
  const bool share_;
  const std::string tag_;
  std::filesystem::path socket_;
  std::unique_ptr<orvex::test_support::DriverProcess> process_;
  std::unique_ptr<v1::Node::Stub> node_;
  clockid_t cpu_clock_{};
};

double percentile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(q * static_cast<double>(values.size())))];
}

// The same launches as a driver's, from as many threads at once, with no
// driver: done once every launch has returned and every mount is in a table
// read after a change.
// The stand-ins find their directory in our environment ($STANDIN_DIR).
double floor_ms(const std::filesystem::path& dir, int count) {
  std::vector<std::string> targets;
  for (int i = 0; i < count; ++i) {
    const std::string parent = (dir / ("p" + std::to_string(i))).string();
    std::filesystem::create_directories(parent + "/mount");
    targets.push_back(parent + "/mount");
  }
  const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  orvex::host::SystemHost host;
  const auto began = Clock::now();
  std::vector<std::thread> launches;
  for (int i = 0; i < count; ++i) {
    launches.emplace_back([&, i] {
      (void)host.run({"systemd-run", "--unit=floor-" + std::to_string(i), "--collect", "--quiet", "/bin/true", "b",
                      targets[static_cast<std::size_t>(i)]},
                     std::chrono::seconds(30), orvex::host::Capture::nothing);
    });
  }
  std::set<std::string> waiting(targets.begin(), targets.end());
  while (!waiting.empty()) {
    pollfd pfd{fd, POLLPRI, 0};
    (void)::poll(&pfd, 1, 100);
    const std::string table = read_table();
    std::erase_if(waiting, [&](const std::string& t) { return orvex::host::is_mounted(table, t); });
  }
  for (auto& launch : launches) launch.join();
  const double took = ms(Clock::now() - began);
  ::close(fd);
  for (const auto& target : targets) ::umount2(target.c_str(), MNT_DETACH);
  return took;
}

double burst_ms(Session& session, int count) {
  std::vector<std::string> targets;
  for (int i = 0; i < count; ++i) targets.push_back(session.target(i));
  std::vector<std::thread> callers;
  const auto began = Clock::now();
  for (const auto& target : targets) {
    callers.emplace_back([&session, &target] { session.publish(target); });
  }
  for (auto& caller : callers) caller.join();
  const double took = ms(Clock::now() - began);
  for (const auto& target : targets) session.unpublish(target);
  return took;
}

// Detaches the whole tree of mounts on every way out.
class Detach {
 public:
  explicit Detach(std::string at) : at_(std::move(at)) {}
  ~Detach() { ::umount2(at_.c_str(), MNT_DETACH); }

 private:
  std::string at_;
};

struct Driver {
  std::string name;
  std::string binary;
};

}  // namespace

int main(int argc, char** argv) {
  int runs = 40;
  int settle = 60;
  std::vector<int> sizes = {0, 1000, 5000};
  std::vector<Driver> drivers;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (arg == "--settle" && i + 1 < argc) {
      settle = std::atoi(argv[++i]);
    } else if (arg == "--sizes" && i + 1 < argc) {
      sizes.clear();
      std::stringstream list(argv[++i]);
      for (std::string size; std::getline(list, size, ',');) sizes.push_back(std::atoi(size.c_str()));
    } else if (const auto eq = arg.find('='); eq != std::string::npos) {
      drivers.push_back({arg.substr(0, eq), arg.substr(eq + 1)});
    }
  }
  if (drivers.empty() || sizes.empty() || ::geteuid() != 0) {
    std::fprintf(stderr, "usage (as root): %s [--runs N] [--sizes 0,1000,5000] [--settle S] NAME=DRIVER...\n",
                 argv[0]);
    return 2;
  }
  // Before any thread exists: unshare refuses a multi-threaded process.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::perror("a private mount namespace");
    return 2;
  }
  const orvex::test_support::TempDir root;
  if (::mount("bench", root.path().c_str(), "tmpfs", 0, nullptr) != 0) {
    std::perror("tmpfs");
    return 2;
  }
  const Detach detach(root.path());
  // Set while this program has one thread.
  standins = root / "standin-bin";
  std::filesystem::create_directories(standins);
  for (const char* name : {"systemd-run", "systemctl", "mount", "umount"}) {
    std::filesystem::create_symlink(ORVEX_BENCH_STANDIN, standins + "/" + name);
  }
  ::setenv("PATH", (standins + ":" + std::getenv("PATH")).c_str(), 1);
  ::setenv("STANDIN_DELAY", "0", 1);
  std::filesystem::create_directories(root / "floor/standin");
  ::setenv("STANDIN_DIR", (root / "floor/standin").c_str(), 1);
  Filler filler(root / "filler");
  kubelet_dir = root / "filler";
  // The drivers keep the key of shared mounts' names in /run: this
  // namespace's own, gone with it.
  if (::mount("bench-run", "/run", "tmpfs", 0, "size=1m") != 0) {
    std::perror("tmpfs at /run");
    return 2;
  }
  // Asks the kernel about the expected targets alone, so that the clock costs
  // little beside the drivers whatever the table's size.
  orvex::host::SystemHost clock_host;
  MountClock clock([&clock_host](const std::vector<std::string>& targets) {
    return std::get<std::vector<bool>>(clock_host.mounted_at(targets));
  });
  int session_count = 0;
  const auto session_dir = [&] { return std::filesystem::path(root / ("s" + std::to_string(session_count++))); };

  // Each driver also with --share-mounts: `anchors` pods of one volume stay
  // bound to its program while each run publishes and unpublishes one more
  // pod, a bind of the running program and its unbinding.
  const int anchors = 4;
  struct Variant {
    std::string name;
    std::string binary;
    bool share;
  };
  std::vector<Variant> variants;
  for (const Driver& driver : drivers) variants.push_back({driver.name, driver.binary, false});
  for (const Driver& driver : drivers) variants.push_back({driver.name + "+share", driver.binary, true});

  std::printf("%-8s %-12s %9s %9s %9s %10s %12s %11s %11s %8s %9s\n", "N", "driver", "read ms", "over p50",
              "over p99", "cpu/pub", "cpu/unpub", "burst ms", "floor ms", "ratio", "1 pub ms");
  for (const int n : sizes) {
    if (!filler.grow_to(n)) {
      std::perror("bind mount");
      return 1;
    }
    std::vector<double> reads;
    for (int i = 0; i < 20; ++i) {
      const auto began = Clock::now();
      const std::string table = read_table();
      reads.push_back(ms(Clock::now() - began));
    }
    const double read = percentile(reads, 0.5);

    // Side by side: one publish and unpublish of each driver in turn.
    std::vector<std::unique_ptr<Session>> sessions;
    for (const Variant& variant : variants) {
      sessions.push_back(std::make_unique<Session>(variant.binary, session_dir(), "0.020", variant.share));
      if (!variant.share) continue;
      for (int i = 0; i < anchors; ++i) sessions.back()->publish(sessions.back()->target(runs + i));
    }
    std::vector<std::vector<double>> lags(variants.size());
    std::vector<std::vector<double>> one(variants.size());
    std::vector<double> publish_cpu(variants.size());
    std::vector<double> unpublish_cpu(variants.size());
    for (int run = 0; run < runs; ++run) {
      for (std::size_t d = 0; d < variants.size(); ++d) {
        Session& s = *sessions[d];
        const std::string target = s.target(run);
        clock.expect(target);
        const double cpu_before = s.cpu_ms();
        const auto began = Clock::now();
        s.publish(target);
        const auto replied = Clock::now();
        const double cpu_published = s.cpu_ms();
        lags[d].push_back(ms(replied - clock.appeared(target)));
        one[d].push_back(ms(replied - began));
        s.unpublish(target);
        publish_cpu[d] += cpu_published - cpu_before;
        unpublish_cpu[d] += s.cpu_ms() - cpu_published;
      }
    }
    for (std::size_t d = 0; d < variants.size(); ++d) {
      if (!variants[d].share) continue;
      for (int i = 0; i < anchors; ++i) sessions[d]->unpublish(sessions[d]->target(runs + i));
    }
    sessions.clear();

    // Bursts, with the floor before and after.
    const int burst = 100;
    std::vector<double> bursts;
    double floor = floor_ms(session_dir(), burst);
    for (const Variant& variant : variants) {
      sessions.push_back(std::make_unique<Session>(variant.binary, session_dir(), "0", variant.share));
      bursts.push_back(burst_ms(*sessions.back(), burst));
      sessions.clear();
    }
    floor = (floor + floor_ms(session_dir(), burst)) / 2;

    for (std::size_t d = 0; d < variants.size(); ++d) {
      std::printf("%-8d %-12s %9.2f %9.2f %9.2f %10.2f %12.2f %11.1f %11.1f %7.2fx %9.2f\n", n, variants[d].name.c_str(),
                  read, percentile(lags[d], 0.5), percentile(lags[d], 0.99), publish_cpu[d] / runs,
                  unpublish_cpu[d] / runs, bursts[d], floor, bursts[d] / floor, percentile(one[d], 0.5));
    }
    std::fflush(stdout);
  }

  if (settle <= 0) return 0;
  std::printf("\nat N = %d: VmRSS (KiB) and threads idle, at the peak of 500 publishes at once, %d s after\n%-8s %10s "
              "%8s %10s %8s %10s %8s\n",
              sizes.back(), settle, "driver", "idle rss", "threads", "peak rss", "threads", "after rss", "threads");
  for (const Driver& driver : drivers) {
    Session s(driver.binary, session_dir(), "0");
    std::this_thread::sleep_for(1s);
    const auto idle = s.rss_and_threads();
    std::atomic<int> replied = 0;
    std::atomic<int> failed = 0;
    std::vector<std::string> targets;
    for (int i = 0; i < 500; ++i) targets.push_back(s.target(i));
    std::vector<std::thread> callers;
    for (const auto& target : targets) {
      callers.emplace_back([&] {
        if (!s.publish(target)) ++failed;
        ++replied;
      });
    }
    std::pair<long, long> peak{0, 0};
    while (replied < 500) {
      const auto now = s.rss_and_threads();
      peak = {std::max(peak.first, now.first), std::max(peak.second, now.second)};
      std::this_thread::sleep_for(50ms);
    }
    for (auto& caller : callers) caller.join();
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    const auto after = s.rss_and_threads();
    std::printf("%-8s %10ld %8ld %10ld %8ld %10ld %8ld  (%d of 500 failed)\n", driver.name.c_str(), idle.first,
                idle.second, peak.first, peak.second, after.first, after.second, failed.load());
    std::fflush(stdout);
    for (const auto& target : targets) s.unpublish(target);
  }
  return 0;
}
