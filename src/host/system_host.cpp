#include "host/system_host.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <optional>
#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "host/mount_table.h"
#include "host/stragglers.h"
#include "util/duration.h"
#include "util/os_error.h"
#include "util/utf8.h"

extern char** environ;

namespace orvex::host {
namespace {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  void release() { fd_ = -1; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// O_CLOEXEC from the start: another thread may spawn between our pipe2 and
// our spawn, and its child must not inherit our ends.
int open_pipe(Pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  pipe.read.reset(fds[0]);
  pipe.write.reset(fds[1]);
  return 0;
}

class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttr {
 public:
  SpawnAttr() { ::posix_spawnattr_init(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  ~SpawnAttr() { ::posix_spawnattr_destroy(&attr_); }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

using Clock = std::chrono::steady_clock;

// Waits for `fds` until one is ready or `until`: false once it has passed.
bool poll_until(pollfd* fds, std::size_t count, Clock::time_point until) {
  while (true) {
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec timeout{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    const int ready = ::ppoll(fds, count, &timeout, nullptr);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // let the reader see the error
  }
}

// Reaps the child on every path out of run, an exception included, so no
// zombie outlives the call. The child leads a process group of its own, which
// a kill ends as a whole: nsenter forks the command into PID 1's PID
// namespace, and ending nsenter alone would leave that running.
class Child {
 public:
  explicit Child(Stragglers& stragglers) : stragglers_(stragglers) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      kill_group();
      reap_within(reap_grace);
    }
  }

  void adopt(pid_t pid) {
    pid_ = pid;
    pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  }

  // SIGKILL to every process of the group. Only while the child is not
  // reaped: until then its PID, and so the group's ID, cannot be reused.
  void kill_group() {
    if (pid_ > 0) (void)::kill(-pid_, SIGKILL);
  }

  // The child's wait status once it has exited by `until`.
  std::optional<int> reap_until(Clock::time_point until) {
    int status = 0;
    if (pidfd_.get() >= 0) {
      pollfd fd{pidfd_.get(), POLLIN, 0};
      if (!poll_until(&fd, 1, until)) return std::nullopt;
    } else {
      // No pidfd (out of descriptors): look now and then, still bounded.
      while (true) {
        const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
        if (reaped == pid_ || (reaped < 0 && errno != EINTR)) break;
        if (Clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      pid_ = -1;
      return status;
    }
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

  // As reap_until; a child that has not ended by then is left to the
  // stragglers.
  std::optional<int> reap_within(Clock::duration grace) {
    if (auto status = reap_until(Clock::now() + grace)) return status;
    stragglers_.adopt(pid_);
    pid_ = -1;
    return std::nullopt;
  }

  // How long a killed group may take to die and close its pipes.
  static constexpr auto reap_grace = std::chrono::seconds(2);

 private:
  Stragglers& stragglers_;
  pid_t pid_ = -1;
  UniqueFd pidfd_;
};

std::string spawn_failure(const std::string& program, const std::string& reason) {
  return "failed to spawn " + program + ": " + reason;
}

bool has_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Reads both pipes to their ends at once, so a child that fills one while we
// would be waiting on the other cannot stall; gives up at `until` (false).
// Standard output is kept only when `output` is given.
bool drain(Pipe& out, Pipe& err, std::string& captured, std::string* output, Clock::time_point until) {
  std::array<char, 65536> buffer;
  std::array<pollfd, 2> fds = {pollfd{out.read.get(), POLLIN, 0}, pollfd{err.read.get(), POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (!poll_until(fds.data(), fds.size(), until)) return false;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        fds[i].fd = -1;  // poll ignores negative descriptors
        --open;
        continue;
      }
      if (i == 1) {
        captured.append(buffer.data(), static_cast<std::size_t>(n));
      } else if (output != nullptr) {
        output->append(buffer.data(), static_cast<std::size_t>(n));
      }
    }
  }
  return true;
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  const int signal = WTERMSIG(status);
  std::string text = "signal: " + std::to_string(signal);
  if (const char* name = ::sigabbrev_np(signal); name != nullptr) {
    text += " (SIG";
    text += name;
    text += ')';
  }
  if (WCOREDUMP(status)) text += " (core dumped)";
  return text;
}

// Runs argv to its end, or until `bound` has passed.
CommandResult run_child(const std::vector<std::string>& argv, std::chrono::nanoseconds bound, std::string* output,
                        Stragglers& stragglers) {
  if (argv.empty()) return Failed{"empty argv"};
  const auto until = Clock::now() + bound;
  const std::string& program = argv.front();

  bool nul = false;
  for (const auto& arg : argv) nul = nul || has_nul(arg);
  if (nul) return Failed{spawn_failure(program, "nul byte found in provided data")};

  std::vector<std::string> args = argv;
  std::vector<char*> c_args = c_strings(args);

  // Declared before the pipes so that, on an exception, our read ends are
  // closed first and the child cannot block on a full pipe while it is reaped.
  Child child(stragglers);
  Pipe out;
  Pipe err;
  if (const int code = open_pipe(out); code != 0) return Failed{spawn_failure(program, os_error_text(code))};
  if (const int code = open_pipe(err); code != 0) return Failed{spawn_failure(program, os_error_text(code))};

  FileActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), STDERR_FILENO);

  // The calling thread may block signals, or the process ignore SIGPIPE, for
  // its own reasons; host tools should start from the usual defaults.
  SpawnAttr attr;
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigmask(attr.get(), &none);
  ::posix_spawnattr_setsigdefault(attr.get(), &defaults);
  // A group of its own, so that a kill at the bound reaches every process the
  // command started, and a signal meant for us (a terminal's) does not.
  ::posix_spawnattr_setpgroup(attr.get(), 0);
  ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  // The child inherits our environment; the program is found in our PATH.
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, program.c_str(), actions.get(), attr.get(), c_args.data(), environ);
  out.write.reset();
  err.write.reset();
  if (spawned != 0) return Failed{spawn_failure(program, os_error_text(spawned))};

  child.adopt(pid);
  std::string captured;
  std::optional<int> status;
  if (drain(out, err, captured, output, until)) status = child.reap_until(until);
  if (!status) {
    child.kill_group();
    // Whatever the group wrote stays unread: a process that escaped the group
    // could hold the pipes open for good.
    (void)child.reap_within(Child::reap_grace);
    return TimedOut{program + " did not finish within " + format_duration(bound) + " and was killed"};
  }
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return Finished{};
  return Failed{program + " exited with " + describe_status(*status) + ": " +
                std::string(utf8::trim(utf8::lossy(captured)))};
}

}  // namespace

CommandResult SystemHost::run(const std::vector<std::string>& argv, std::chrono::nanoseconds bound, Capture capture) {
  stragglers_.sweep();
  std::string output;
  CommandResult result = run_child(argv, bound, capture == Capture::output ? &output : nullptr, stragglers_);
  if (auto* finished = std::get_if<Finished>(&result)) finished->output = std::move(output);
  return result;
}

std::variant<std::string, IoError> SystemHost::mountinfo() {
  const UniqueFd fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return io_error_from_errno(errno);
  // The file reports no useful size, so grow the buffer as it fills.
  std::string table;
  std::size_t used = 0;
  while (true) {
    if (table.size() - used < 4096) table.resize(table.size() * 2 + 16384);
    const ssize_t n = ::read(fd.get(), table.data() + used, table.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error_from_errno(errno);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  table.resize(used);
  return table;
}

namespace {

// How long a question about a path waits for a walk that is not in the
// kernel's cache before it asks the table instead, and how many such walks
// may still wait for a file system that does not answer before every
// question goes to the table.
constexpr auto walk_patience = std::chrono::milliseconds(250);
constexpr std::size_t max_waiting_walks = 16;

int open_path(const std::string& path, std::uint64_t flags, std::uint64_t resolve) {
  open_how how{};
  how.flags = flags | O_PATH | O_CLOEXEC;
  how.resolve = resolve;
  return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
}

// statx that never asks the file system for anything: no attribute wanted,
// and none refreshed. What the VFS itself knows (the mount and whether this
// is its root) comes back all the same.
bool stat_mount(int fd, struct statx& stx) {
  return ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, 0, &stx) == 0;
}

// A mount point in the table is always an absolute path without an empty,
// "." or ".." component and without a trailing slash; walks differ from the
// table's bytes only for other paths.
bool canonical(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return false;
  if (path == "/") return true;
  for (std::size_t start = 1; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

enum class Answer { yes, no, table, uncached };

// What the kernel said of one path, and for yes the mount's device.
struct Found {
  Answer answer = Answer::table;
  std::uint64_t device = 0;
};

// Whether a mount has its root at `path`, walking it without following any
// symbolic link (the table never names a path through one, and a link at the
// target is itself the thing asked about). `cached`: only through what the
// kernel has in memory, so that nothing can wait for a file system.
Found ask_kernel(const std::string& path, bool cached) {
  if (!canonical(path)) return {Answer::table};
  const UniqueFd fd(open_path(path, O_NOFOLLOW, RESOLVE_NO_SYMLINKS | (cached ? RESOLVE_CACHED : 0)));
  if (fd.get() < 0) {
    switch (errno) {
      // Nothing at the path, a file on the way, or a symbolic link on the
      // way: no mount point has this path.
      case ENOENT:
      case ENOTDIR:
      case ELOOP:
        return {Answer::no};
      case EAGAIN:
        return {cached ? Answer::uncached : Answer::table};
      default:
        return {Answer::table};
    }
  }
  struct statx stx {};
  if (!stat_mount(fd.get(), stx) || (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0) return {Answer::table};
  if ((stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) == 0) return {Answer::no};
  // The device comes with every statx, asked for or not: a FUSE mount gives
  // its superblock's without a request to its program.
  return {Answer::yes, makedev(stx.stx_dev_major, stx.stx_dev_minor)};
}

bool kernel_can_answer() {
  const UniqueFd fd(open_path("/", O_NOFOLLOW, RESOLVE_NO_SYMLINKS | RESOLVE_CACHED));
  struct statx stx {};
  return fd.get() >= 0 && stat_mount(fd.get(), stx) && (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
         (stx.stx_mask & STATX_MNT_ID) != 0;
}

}  // namespace

// Walks of paths not in the kernel's cache, each on a thread of its own:
// one that reaches a file system that does not answer waits until its
// connection closes, and is forgotten by the question that started it.
struct SystemHost::Walks {
  struct Batch {
    std::vector<std::string> paths;
    std::vector<Found> answers;  // by the walk's thread, as it goes
    std::size_t done = 0;
  };
  std::mutex mutex;  // guards everything below
  std::condition_variable answered;
  std::size_t waiting = 0;
};

std::variant<std::vector<bool>, IoError> SystemHost::mounted_at(const std::vector<std::string>& targets) {
  auto found = find_mounts(targets, false);
  if (auto* error = std::get_if<IoError>(&found)) return std::move(*error);
  std::vector<bool> mounted;
  mounted.reserve(targets.size());
  for (const auto& device : std::get<std::vector<std::optional<std::uint64_t>>>(found)) {
    mounted.push_back(device.has_value());
  }
  return mounted;
}

std::variant<std::vector<std::optional<std::uint64_t>>, IoError> SystemHost::mount_devices(
    const std::vector<std::string>& paths) {
  return find_mounts(paths, true);
}

std::variant<std::vector<std::optional<std::uint64_t>>, IoError> SystemHost::find_mounts(
    const std::vector<std::string>& targets, bool devices) {
  std::vector<Found> answers(targets.size(), Found{kernel_answers_ ? Answer::uncached : Answer::table});
  if (kernel_answers_) {
    auto batch = std::make_shared<Walks::Batch>();
    std::vector<std::size_t> walked;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      answers[i] = ask_kernel(targets[i], true);
      if (answers[i].answer == Answer::uncached) {
        batch->paths.push_back(targets[i]);
        walked.push_back(i);
      }
    }
    if (!walked.empty()) {
      bool started = false;
      {
        const std::lock_guard lock(walks_->mutex);
        if (walks_->waiting < max_waiting_walks) {
          ++walks_->waiting;
          started = true;
        }
      }
      try {
        if (started) {
          std::thread([walks = walks_, batch] {
            for (std::size_t i = 0; i < batch->paths.size(); ++i) {
              const Found answer = ask_kernel(batch->paths[i], false);
              const std::lock_guard lock(walks->mutex);
              batch->answers.push_back(answer);
              ++batch->done;
              walks->answered.notify_all();
            }
            const std::lock_guard lock(walks->mutex);
            --walks->waiting;
          }).detach();
        }
      } catch (const std::system_error&) {
        const std::lock_guard lock(walks_->mutex);
        --walks_->waiting;
        started = false;
      }
      std::unique_lock lock(walks_->mutex);
      if (started) {
        walks_->answered.wait_for(lock, walk_patience, [&] { return batch->done == batch->paths.size(); });
      }
      for (std::size_t i = 0; i < walked.size(); ++i) {
        answers[walked[i]] = i < batch->done ? batch->answers[i] : Found{Answer::table};
      }
    }
  }

  std::vector<std::optional<std::uint64_t>> mounts(targets.size());
  std::vector<std::size_t> undecided;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (answers[i].answer == Answer::table) {
      undecided.push_back(i);
    } else if (answers[i].answer == Answer::yes) {
      mounts[i] = answers[i].device;
    }
  }
  if (undecided.empty()) return mounts;
  // One read, however many targets it decides.
  ++table_reads_;
  auto read = mountinfo();
  if (auto* error = std::get_if<IoError>(&read)) return std::move(*error);
  const std::string& table = std::get<std::string>(read);
  if (devices) {
    std::vector<std::string> paths;
    for (const std::size_t i : undecided) paths.push_back(targets[i]);
    const auto found = host::mount_devices(table, paths);
    for (std::size_t k = 0; k < undecided.size(); ++k) mounts[undecided[k]] = found[k];
  } else {
    // is_mounted's wide search is the faster for a few targets.
    for (const std::size_t i : undecided) {
      if (is_mounted(table, targets[i])) mounts[i] = 0;
    }
  }
  return mounts;
}

SystemTableEvents::SystemTableEvents() : mountinfo_fd_(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) {}

SystemTableEvents::~SystemTableEvents() {
  if (mountinfo_fd_ >= 0) ::close(mountinfo_fd_);
}

// The kernel flags the file with POLLPRI and POLLERR after every change of
// the table, propagated mounts included, and clears the flag as it reports it.
// Without the file, only the deadline ends a wait.
pollfd SystemTableEvents::changes() { return pollfd{mountinfo_fd_, POLLPRI, 0}; }

namespace {

// The whole of a small /proc file, or nullopt if it cannot be read (for a
// process's file: the process is gone).
std::optional<std::string> read_proc_file(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string text;
  std::array<char, 4096> buffer;
  for (ssize_t n; (n = ::read(fd.get(), buffer.data(), buffer.size())) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

ProcessWatch SystemHost::watch_exit(pid_t pid, const std::string& unit) {
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.get() < 0) {
    // No such process: ended since systemd named it, if we see systemd's own
    // PIDs (its manager is our PID 1); else it is simply not visible here.
    if (errno == ESRCH && read_proc_file("/proc/1/comm") == "systemd\n") return {.ended = true};
    return {};
  }
  // A PID from systemd's namespace may name an unrelated process in ours:
  // only one in the unit's cgroup is the mount program. One whose cgroup can
  // no longer be read has ended, which its pidfd shows.
  const auto cgroup = read_proc_file("/proc/" + std::to_string(pid) + "/cgroup");
  if (!cgroup) {
    const int fd = pidfd.get();
    pidfd.release();
    return {.fd = fd};
  }
  const std::string suffix = "/" + unit + ".service";
  std::string_view lines(*cgroup);
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n');
    if (lines.substr(0, end).ends_with(suffix)) {
      const int fd = pidfd.get();
      pidfd.release();
      return {.fd = fd};
    }
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
  }
  return {};
}

// Probes in progress, by the mount and path they stat. Shared with the
// threads that stat, so that a stat which returns after the host is gone has
// somewhere to report.
struct SystemHost::Probes {
  struct Pending {
    bool done = false;
    int error = 0;
    mode_t mode = 0;
  };
  // The mount is unknown when the kernel could not name it without waiting.
  struct Key {
    std::optional<std::uint64_t> mount;
    std::string path;
    auto operator<=>(const Key&) const = default;
  };
  explicit Probes(std::size_t limit) : max_waiting(limit) {}

  const std::size_t max_waiting;
  std::mutex mutex;  // guards everything below
  std::condition_variable answered;
  std::map<Key, std::shared_ptr<Pending>> pending;
};

SystemHost::SystemHost(std::size_t max_waiting_probes, MountAnswers answers, std::string node_key_path)
    : probes_(std::make_shared<Probes>(max_waiting_probes)),
      walks_(std::make_shared<Walks>()),
      stragglers_(max_reaping_threads),
      kernel_answers_(answers == MountAnswers::kernel_if_able && kernel_can_answer()),
      node_key_path_(std::move(node_key_path)) {}

SystemHost::BoundedStat SystemHost::stat_within(const std::string& path, std::chrono::nanoseconds bound) {
  // The mount now at the path, as far as the kernel can name it without
  // waiting: a stat still stuck on an earlier mount there (replaced since)
  // must not make the new one look hung. The stat then goes through this
  // descriptor, so it is of the mount that was named.
  auto fd = std::make_shared<UniqueFd>(open_path(path, 0, RESOLVE_CACHED));
  Probes::Key key{std::nullopt, path};
  if (struct statx stx {}; fd->get() >= 0 && stat_mount(fd->get(), stx) && (stx.stx_mask & STATX_MNT_ID) != 0) {
    key.mount = stx.stx_mnt_id;
  } else {
    fd->reset();
  }
  auto pending = std::make_shared<Probes::Pending>();
  {
    const std::lock_guard lock(probes_->mutex);
    if (probes_->pending.contains(key)) return {BoundedStat::State::hung};
    if (probes_->pending.size() >= probes_->max_waiting) return {BoundedStat::State::unknown};
    probes_->pending.emplace(key, pending);
  }
  try {
    // stat(2) on a FUSE mount whose program is stopped or wedged does not
    // return, and no signal ends it; only the connection closing does.
    std::thread([probes = probes_, pending, key, fd] {
      struct stat st {};
      const int result = fd->get() >= 0 ? ::fstatat(fd->get(), "", &st, AT_EMPTY_PATH) : ::stat(key.path.c_str(), &st);
      const int error = result == 0 ? 0 : errno;
      const std::lock_guard lock(probes->mutex);
      pending->done = true;
      pending->error = error;
      pending->mode = st.st_mode;
      probes->pending.erase(key);
      probes->answered.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    const std::lock_guard lock(probes_->mutex);
    probes_->pending.erase(key);
    return {BoundedStat::State::unknown};
  }
  std::unique_lock lock(probes_->mutex);
  if (!probes_->answered.wait_for(lock, bound, [&] { return pending->done; })) return {BoundedStat::State::hung};
  return {BoundedStat::State::answered, pending->error, pending->mode};
}

Liveness SystemHost::probe(const std::string& path, std::chrono::nanoseconds bound) {
  const BoundedStat stat = stat_within(path, bound);
  switch (stat.state) {
    case BoundedStat::State::hung:
      return {Liveness::State::hung};
    case BoundedStat::State::unknown:
      return {Liveness::State::unknown};
    case BoundedStat::State::answered:
      break;
  }
  // ECONNABORTED: a stat that was waiting on a FUSE connection when it was
  // aborted, the usual way to end a hung mount.
  const int error = stat.error;
  if (error == ENOTCONN || error == ESTALE || error == ECONNABORTED) return {Liveness::State::dead, error};
  return {Liveness::State::live};
}

namespace {

// Private files live on the memory file system of our own mount namespace
// (in a container, the pod's /dev/shm): they never reach a disk.
constexpr std::string_view private_directory = "/dev/shm/";
constexpr std::string_view private_prefix = "orvex-credentials-";

std::variant<std::string, IoError> random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  for (std::size_t done = 0; done < count;) {
    const ssize_t got = ::getrandom(bytes.data() + done, count - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return io_error_from_errno(errno);
    done += static_cast<std::size_t>(got);
  }
  return bytes;
}

std::string hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out += "0123456789abcdef"[byte >> 4];
    out += "0123456789abcdef"[byte & 0xF];
  }
  return out;
}

}  // namespace

std::optional<IoError> SystemHost::make_directories(const std::string& path, std::chrono::nanoseconds bound) {
  if (::mkdir(path.c_str(), 0777) == 0) return std::nullopt;
  int error = errno;
  if (error == ENOENT) {
    std::string_view parent(path);
    while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
    const std::size_t slash = parent.rfind('/');
    if (slash != std::string_view::npos && slash > 0) {
      if (auto failed = make_directories(std::string(parent.substr(0, slash)), bound)) return failed;
      if (::mkdir(path.c_str(), 0777) == 0) return std::nullopt;
      error = errno;
    }
  }
  if (error != EEXIST) return io_error_from_errno(error);
  // What is there may be a mount whose program no longer answers (a detach
  // that failed or timed out leaves it): asked as a probe asks, within the
  // bound.
  const BoundedStat there = stat_within(path, bound);
  if (there.state != BoundedStat::State::answered) return io_error_from_errno(ETIMEDOUT);
  if (there.error != 0) return io_error_from_errno(there.error);
  if (S_ISDIR(there.mode)) return std::nullopt;
  return io_error_from_errno(EEXIST);
}

void SystemHost::remove_directory(const std::string& path) { (void)::rmdir(path.c_str()); }

std::variant<PrivateFile, IoError> SystemHost::write_private_file(const std::string& text) {
  auto random = random_bytes(16);
  if (auto* error = std::get_if<IoError>(&random)) return std::move(*error);
  const std::string path = std::string(private_directory) + std::string(private_prefix) + hex(std::get<std::string>(random));
  // O_EXCL and O_NOFOLLOW: /dev/shm is writable by every user, who must not
  // be able to plant the file or a link in its place.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return io_error_from_errno(errno);
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t written = ::write(fd.get(), text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) {
      const int error = errno;
      (void)::unlink(path.c_str());
      return io_error_from_errno(error);
    }
    done += static_cast<std::size_t>(written);
  }
  // systemd runs in the host's namespaces and reaches our files through our
  // root directory in its /proc.
  std::string host_path = "/proc/" + std::to_string(::getpid()) + "/root" + path;
  return PrivateFile{std::move(path), std::move(host_path)};
}

void SystemHost::remove_file(const std::string& path) { (void)::unlink(path.c_str()); }

int SystemHost::remove_private_files_older_than(std::chrono::seconds age) {
  DIR* dir = ::opendir(std::string(private_directory).c_str());
  if (dir == nullptr) return 0;
  const auto now = std::chrono::system_clock::now();
  int removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (!name.starts_with(private_prefix)) continue;
    struct stat st;
    // Only our own kind of file: regular, root's, readable by nobody else.
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
      continue;
    }
    const auto modified = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    if (now - modified < age) continue;
    if (::unlinkat(::dirfd(dir), entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

std::variant<std::vector<std::string>, IoError> SystemHost::list_directory(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT) return std::vector<std::string>();
    return io_error_from_errno(errno);
  }
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) return io_error_from_errno(error);
  return names;
}

namespace {

// How deep remove_empty_tree looks, and how many directories it takes on,
// before it leaves a tree as it is.
constexpr int max_tree_depth = 32;
constexpr std::size_t max_tree_directories = 4096;

// The directory entry `name` of `parent`, opened without following a link;
// -1 when it is not a directory (or cannot be opened).
int open_directory_at(int parent, const char* name) {
  return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The mount that `fd` lies on; nullopt when the kernel cannot say, or when
// `fd` is the root of a mount (not ours to empty).
std::optional<std::uint64_t> mount_id(int fd) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &stx) != 0) return std::nullopt;
  if ((stx.stx_mask & STATX_MNT_ID) == 0 || (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0 ||
      (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0) {
    return std::nullopt;
  }
  return stx.stx_mnt_id;
}

// Appends to `order`, deepest first, the directories below `fd` (relative to
// it, "a/b"), as long as every entry is a directory on `mount`; false when
// one is not, or the tree is too deep or too large.
bool collect_directories(int fd, std::uint64_t mount, const std::string& prefix, int depth,
                         std::vector<std::string>& order) {
  if (depth > max_tree_depth) return false;
  const int own = ::dup(fd);
  if (own < 0) return false;
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    ::close(own);
    return false;
  }
  bool clean = true;
  std::vector<std::string> children;
  while (clean) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      clean = errno == 0;
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    children.emplace_back(name);
  }
  ::closedir(dir);
  for (const std::string& child : children) {
    if (!clean) break;
    const UniqueFd sub(open_directory_at(fd, child.c_str()));
    // Not a directory, a link, or one we cannot look into: it stays, and
    // so does everything around it.
    if (sub.get() < 0 || mount_id(sub.get()) != mount || order.size() >= max_tree_directories) {
      clean = false;
      break;
    }
    const std::string relative = prefix + child;
    clean = collect_directories(sub.get(), mount, relative + "/", depth + 1, order);
    order.push_back(relative);
  }
  return clean;
}

}  // namespace

void SystemHost::remove_empty_tree(const std::string& path) {
  const UniqueFd top(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (top.get() < 0) return;
  const auto mount = mount_id(top.get());
  if (!mount) return;
  std::vector<std::string> order;
  if (!collect_directories(top.get(), *mount, "", 1, order)) return;
  // Deepest first. rmdir removes nothing but an empty directory (never a
  // link, never a mount point), so an entry that appeared since the look
  // stays, and so do the directories above it.
  for (const std::string& relative : order) {
    if (::unlinkat(top.get(), relative.c_str(), AT_REMOVEDIR) != 0) return;
  }
  (void)::rmdir(path.c_str());
}

namespace {

constexpr std::size_t node_key_size = 32;

// Why the key file is not one we made: only root's own regular file, that
// nobody else may read, with exactly a key in it, serves as the key.
std::optional<std::string> key_file_refusal(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (st.st_uid != ::geteuid()) return "is not owned by root";
  if ((st.st_mode & 07777 & ~0600) != 0) return "is open to other users than root (mode above 0600)";
  return std::nullopt;
}

IoError key_error(const std::string& path, const std::string& what) { return IoError{0, "node key " + path + " " + what}; }

IoError key_error(const std::string& path, const std::string& what, int code) {
  return key_error(path, what + ": " + os_error_text(code));
}

}  // namespace

std::variant<std::string, IoError> SystemHost::node_key() {
  const std::lock_guard lock(node_key_mutex_);
  if (node_key_) return *node_key_;
  const std::string& path = node_key_path_;
  if (path.empty()) return IoError{0, "no node key file is configured"};
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return key_error(path, "is not a file path");
  const std::string directory = slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = path.substr(slash + 1);

  // Only root may make entries there, so nobody else can plant the key or
  // a link in its place.
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    return key_error(path, "cannot have its directory made", errno);
  }
  const UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return key_error(path, "cannot have its directory opened", errno);
  struct stat st;
  if (::fstat(dir.get(), &st) != 0) return key_error(path, "cannot have its directory read", errno);
  if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    return key_error(path, "is in a directory that others than root may write to");
  }

  UniqueFd file(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0 && errno == ENOENT) {
    // Made whole under a name of its own, then linked to its name: a driver
    // making the key at the same moment either wins or finds ours, and
    // nobody ever reads half a key.
    auto random = random_bytes(8);
    if (auto* error = std::get_if<IoError>(&random)) return std::move(*error);
    auto key = random_bytes(node_key_size);
    if (auto* error = std::get_if<IoError>(&key)) return std::move(*error);
    const std::string temporary = name + ".new-" + hex(std::get<std::string>(random));
    {
      const UniqueFd made(
          ::openat(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (made.get() < 0) return key_error(path, "cannot be made", errno);
      const std::string& bytes = std::get<std::string>(key);
      ssize_t written;
      while ((written = ::write(made.get(), bytes.data(), bytes.size())) < 0 && errno == EINTR) {
      }
      const int error = written < 0 ? errno : 0;
      if (static_cast<std::size_t>(written) != bytes.size() || ::fsync(made.get()) != 0) {
        (void)::unlinkat(dir.get(), temporary.c_str(), 0);
        return key_error(path, "cannot be written", error != 0 ? error : EIO);
      }
    }
    const int linked = ::linkat(dir.get(), temporary.c_str(), dir.get(), name.c_str(), 0) == 0 ? 0 : errno;
    (void)::unlinkat(dir.get(), temporary.c_str(), 0);
    if (linked != 0 && linked != EEXIST) return key_error(path, "cannot be made", linked);
    file.reset(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (file.get() < 0) return key_error(path, "cannot be opened", errno);
  if (::fstat(file.get(), &st) != 0) return key_error(path, "cannot be read", errno);
  if (auto refusal = key_file_refusal(st)) return key_error(path, *refusal);
  std::string key(node_key_size + 1, '\0');
  std::size_t got = 0;
  while (got < key.size()) {
    const ssize_t n = ::read(file.get(), key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return key_error(path, "cannot be read", errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != node_key_size) return key_error(path, "does not hold a key of 32 bytes");
  key.resize(node_key_size);
  node_key_ = key;
  return key;
}

}  // namespace orvex::host
