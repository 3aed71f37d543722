// What the deadline on host commands costs: SystemHost::run of `true` (its
// own process group, a pidfd, a poll against the deadline, the kill and reap
// machinery) beside the runner it replaced, which spawned the same way and
// waited without a deadline. A publish runs one such command (systemd-run), so
// the difference per call is the difference per publish. Run with
// --benchmark_enable_random_interleaving --benchmark_repetitions=N so the two
// take turns through the machine's noise.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/system_host.h"

extern char** environ;

namespace {

// The runner without a deadline: pipes for both outputs, /dev/null as input,
// default signals, posix_spawnp, both pipes read to their end, waitpid.
int run_without_deadline(const std::vector<std::string>& argv) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> args = argv;
  std::vector<char*> c_args;
  for (auto& arg : args) c_args.push_back(arg.data());
  c_args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, c_args[0], &actions, &attr, c_args.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) throw std::runtime_error("posix_spawnp");
  std::array<pollfd, 2> fds = {pollfd{out[0], POLLIN, 0}, pollfd{err[0], POLLIN, 0}};
  std::array<char, 65536> buffer;
  for (int open = 2; open > 0;) {
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    for (auto& fd : fds) {
      if (fd.fd < 0 || fd.revents == 0) continue;
      const ssize_t n = ::read(fd.fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fd.fd = -1;
        --open;
      }
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

const std::vector<std::string> trivial = {"true"};

void BM_RunTrueWithoutDeadline(benchmark::State& state) {
  for (auto _ : state) {
    if (run_without_deadline(trivial) != 0) state.SkipWithError("true failed");
  }
}
BENCHMARK(BM_RunTrueWithoutDeadline)->UseRealTime();

void BM_RunTrueUnderDeadline(benchmark::State& state) {
  orvex::host::SystemHost host;
  for (auto _ : state) {
    const auto result = host.run(trivial, std::chrono::seconds(30), orvex::host::Capture::nothing);
    if (!std::holds_alternative<orvex::host::Finished>(result)) state.SkipWithError("true failed");
  }
}
BENCHMARK(BM_RunTrueUnderDeadline)->UseRealTime();

}  // namespace
