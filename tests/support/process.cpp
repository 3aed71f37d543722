/*
 * Starts child processes for tests through posix_spawnp, giving each an environment built from
 * ours plus the caller's changes, and sending its standard streams to files or pipes. Process owns
 * a spawned child whose output goes to files and remembers whether it was reaped, so that signal
 * and the destructor act only on an unreaped child. The destructor kills and reaps a child that is
 * still running. run instead feeds input through a pipe, collects both outputs until they close,
 * kills the child at its deadline and reports the result through exit_code.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace orvex::test_support {
namespace {

using Clock = std::chrono::steady_clock;

// Where one of a child's standard streams goes: a descriptor of ours, or a
// file opened for it with `flags`.
struct Stream {
  int fd = -1;
  std::string path;
  int flags = 0;
};

// Parses environ into a sorted map, so unset_env is applied before env and a value in env replaces
// ours; entries without '=' are dropped.
std::vector<std::string> environment(const SpawnOptions& options) {
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text(*entry);
    const auto eq = text.find('=');
    if (eq != std::string::npos) env[text.substr(0, eq)] = text.substr(eq + 1);
  }
  for (const auto& name : options.unset_env) env.erase(name);
  for (const auto& [name, value] : options.env) env[name] = value;
  std::vector<std::string> entries;
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  return entries;
}

// Starts the child and sets `pid`; returns posix_spawnp's error number.
int spawn(const std::vector<std::string>& argv, const SpawnOptions& options, const std::array<Stream, 3>& streams,
          pid_t& pid) {
  // posix_spawnp takes non-const char pointers, so these copies are pointed into and must outlive
  // the call.
  std::vector<std::string> args = argv;
  std::vector<std::string> env = environment(options);
  std::vector<char*> c_args, c_env;
  for (auto& arg : args) c_args.push_back(arg.data());
  c_args.push_back(nullptr);
  for (auto& entry : env) c_env.push_back(entry.data());
  c_env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // For stdin, stdout and stderr (targets 0 to 2), a stream with a descriptor is duplicated onto
  // the target; otherwise its path is opened with its flags, and a created file gets mode 0600.
  for (int target = 0; target < 3; ++target) {
    const Stream& stream = streams[static_cast<std::size_t>(target)];
    if (stream.fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, stream.fd, target);
    } else {
      posix_spawn_file_actions_addopen(&actions, target, stream.path.c_str(), stream.flags, 0600);
    }
  }
  if (!options.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
  const int error = ::posix_spawnp(&pid, c_args[0], &actions, nullptr, c_args.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  return error;
}

}  // namespace

// A normal exit gives its code, such as 3; a child killed by SIGKILL (signal 9) gives -9.
int exit_code(int wait_status) { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -WTERMSIG(wait_status); }

Process::Process(const std::vector<std::string>& argv, const std::string& out_path, const std::string& err_path,
                 const SpawnOptions& options) {
  const int written = O_WRONLY | O_CREAT | O_TRUNC;
  // Standard input comes from /dev/null, and each output file is created or emptied.
  const int error = spawn(argv, options,
                          {Stream{.path = "/dev/null", .flags = O_RDONLY}, Stream{.path = out_path, .flags = written},
                           Stream{.path = err_path, .flags = written}},
                          pid_);
  if (error != 0) throw std::runtime_error("cannot start " + argv.front() + ": " + std::strerror(error));
}

Process::~Process() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

void Process::signal(int number) const {
  if (!reaped_) ::kill(pid_, number);
}

// Checks without blocking every 10 ms, so a child that never ends costs at most `limit` plus one
// sleep.
std::optional<int> Process::wait(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (true) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      return status;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Ran run(const std::vector<std::string>& argv, const std::string& input, std::chrono::milliseconds limit,
        const SpawnOptions& options) {
  Ran result;
  int in[2], out[2], err[2];
  // Close-on-exec keeps the parent's pipe ends out of the child; only the ends duplicated onto 0
  // to 2 are inherited.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    result.err = "pipe2 failed";
    return result;
  }
  pid_t pid = -1;
  const int error = spawn(argv, options, {Stream{.fd = in[0]}, Stream{.fd = out[1]}, Stream{.fd = err[1]}}, pid);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (error != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    result.err = "cannot start " + argv.front();
    return result;
  }
  // Closing the write end after the input gives the child end of file on its standard input.
  for (std::size_t done = 0; done < input.size();) {
    const ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(in[1]);

  const auto deadline = Clock::now() + limit;
  std::array<pollfd, 2> fds = {pollfd{out[0], POLLIN, 0}, pollfd{err[0], POLLIN, 0}};
  std::array<std::string*, 2> sinks = {&result.out, &result.err};
  bool killed = false;
  // Reads until both outputs reach end of file; once the deadline passes the child is killed once
  // and reading continues until its pipes close. The poll wait is clamped, e.g. 4500 ms left waits
  // 1000 ms, and -20 ms waits 10 ms.
  for (int open = 2; open > 0;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 && !killed) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    if (::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<decltype(left)>(left, 10, 1000))) < 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        // A negative descriptor is ignored by poll, so a finished stream is not read again.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = exit_code(status);
  return result;
}

}  // namespace orvex::test_support
