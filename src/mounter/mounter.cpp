#include "mounter/mounter.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <system_error>
#include <thread>
#include <memory>
#include <utility>

#include "host/mount_table.h"
#include "log/log.h"
#include "mounter/limits.h"
#include "mounter/unit_name.h"
#include "systemd/commands.h"
#include "systemd/journal.h"
#include "util/os_error.h"

namespace orvex::mounter {
namespace {

constexpr auto target = log::Target::mounter;

// How often a job queued for a busy target looks whether its caller is still
// there.
constexpr auto look_for_gone_callers = std::chrono::milliseconds(100);

constexpr auto credentials_margin = std::chrono::minutes(5);

// How long an explanation of a program's end waits for the journal to have
// it, and how often it looks.
constexpr auto journal_patience = std::chrono::milliseconds(500);
constexpr auto journal_poll = std::chrono::milliseconds(50);
// Entries read, and the program's own lines shown.
constexpr int journal_entries = 30;
constexpr std::size_t program_lines_shown = 3;

// How long a wait goes on the table alone before it asks systemd about the
// mount program: a mount that comes sooner costs no host command, and a
// program that fails is still answered well within a second of its end.
constexpr auto ask_after = std::chrono::milliseconds(100);

// The unit's credentials, for the moment systemd needs them. systemd (as
// root, in the host's namespaces) reads the file while it starts the unit and
// keeps only its path. The file is readable by root alone, bears a random name
// that is never used again, and is removed when the publish ends. So the path
// a unit carries can never lead to another publish's credentials: a later
// restart of the unit finds no file and fails instead of starting with
// someone else's keys.
class SecretFile {
 public:
  explicit SecretFile(host::Host& host) : host_(host) {}
  SecretFile(const SecretFile&) = delete;
  SecretFile& operator=(const SecretFile&) = delete;
  ~SecretFile() {
    if (file_) host_.remove_file(file_->path);
  }

  std::optional<IoError> open(const std::string& text) {
    auto written = host_.write_private_file(text);
    if (auto* error = std::get_if<IoError>(&written)) return std::move(*error);
    file_ = std::move(std::get<host::PrivateFile>(written));
    return std::nullopt;
  }

  // Where systemd finds the file; empty without one.
  std::string host_path() const { return file_ ? file_->host_path : std::string(); }

 private:
  host::Host& host_;
  std::optional<host::PrivateFile> file_;
};

}  // namespace

// `held` is declared last so it is released before `mutex` drops the
// reference that keeps the mutex alive.
class Mounter::TargetLock {
 public:
  explicit TargetLock(std::shared_ptr<std::timed_mutex> lock)
      : mutex(std::move(lock)), held(*mutex, std::defer_lock) {}

  std::shared_ptr<std::timed_mutex> mutex;
  std::unique_lock<std::timed_mutex> held;
};

Mounter::Mounter(std::unique_ptr<Host> host, std::unique_ptr<host::TableEvents> table_events, std::string orvex_path,
                 bool use_nsenter, std::chrono::nanoseconds ready_timeout, std::chrono::nanoseconds probe_timeout)
    : orvex_path_(std::move(orvex_path)),
      ready_timeout_(ready_timeout),
      probe_timeout_(probe_timeout),
      host_(std::move(host)),
      watcher_(std::make_unique<MountWatcher>(*host_, std::move(table_events))),
      use_nsenter_(use_nsenter) {}

Mounter::~Mounter() {
  // Questions to systemd still running use host_ and watcher_.
  std::unique_lock lock(helpers_mutex_);
  helpers_done_.wait(lock, [this] { return helpers_ == 0; });
}

std::shared_ptr<std::timed_mutex> Mounter::lock_for(const std::string& target_path) {
  const std::lock_guard table(locks_mutex_);
  auto& lock = locks_[target_path];
  if (!lock) lock = std::make_shared<std::timed_mutex>();
  return lock;
}

std::optional<Mounter::TargetLock> Mounter::acquire(const std::string& target_path, const Abandoned& abandoned) {
  while (true) {
    TargetLock lock(lock_for(target_path));
    // A caller that gives up while a hung or slow target keeps us queued
    // frees its worker within one look; otherwise impatient callers could
    // take every worker of the pool.
    while (!lock.held.try_lock_for(abandoned ? look_for_gone_callers : std::chrono::hours(24))) {
      if (abandoned && abandoned()) return std::nullopt;
    }
    const std::lock_guard table(locks_mutex_);
    const auto it = locks_.find(target_path);
    if (it != locks_.end() && it->second == lock.mutex) return lock;
    // Dropped by an unmount while we queued: the table mutex is released
    // before the stale lock, then we queue on the current one.
  }
}

void Mounter::remove_leftover_credentials() {
  // Older than any publish can still need: the longest wait for a mount and
  // a wide margin for the launch before it.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(ready_timeout_) + credentials_margin;
  if (const int removed = host_->remove_private_files_older_than(age); removed > 0) {
    log::info(target, "removed credentials files left by an earlier run", {{"count", std::to_string(removed)}});
  }
}

void Mounter::note_changed(const std::string& target_path) {
  const std::lock_guard lock(quiet_mutex_);
  quiet_.erase(target_path);
}

std::optional<MountError> Mounter::mount(const PublishParams& params, const Abandoned& abandoned) {
  auto built = build_orvex_args(params);
  if (auto* error = std::get_if<MountError>(&built)) return std::move(*error);
  const OrvexArgs& orvex = std::get<OrvexArgs>(built);
  const std::string& target_path = params.target_path;
  const EnvEntries env = build_env(params);
  for (const auto& [name, value] : env) {
    // Refused here, named, rather than by systemd with a bare exit status.
    if (auto refused = systemd::refused_value(name, value)) return InvalidArgument{std::move(*refused)};
  }

  const std::optional<TargetLock> lock = acquire(target_path, abandoned);
  // A caller that gave up while we queued for the target may since have
  // asked for the opposite; doing its work now would undo that.
  if (!lock || (abandoned && abandoned())) return std::nullopt;

  const std::string unit = unit_name(target_path);
  {
    // Not kept through the wait: a large table would cost every waiter its size.
    const auto table = host_->mountinfo();
    if (const auto* error = std::get_if<IoError>(&table)) return Io{*error};
    if (host::is_mounted(std::get<std::string>(table), target_path)) {
      const host::Liveness liveness = host_->probe(target_path, probe_timeout_);
      switch (liveness.state) {
        case host::Liveness::State::unknown:
          log::warn(target, "cannot probe the mount now (too many hung mounts wait); taking it as live",
                    {{"target", target_path}, {"unit", unit}});
          [[fallthrough]];
        case host::Liveness::State::live: {
          // The kubelet asks again on every sync of the pod: say so once per
          // change of the target, not once a minute.
          bool first = false;
          {
            const std::lock_guard quiet(quiet_mutex_);
            first = quiet_.insert(target_path).second;
          }
          if (first) {
            log::info(target, "already mounted; nothing to do", {{"target", target_path}});
          } else {
            log::debug(target, "already mounted; nothing to do", {{"target", target_path}});
          }
          return std::nullopt;
        }
        case host::Liveness::State::dead:
          log::warn(target, "stale mount present; detaching before remount",
                    {{"target", target_path}, {"unit", unit}, {"error", os_error_text(liveness.error)}});
          if (replaced_) replaced_(ReplaceCause::dead);
          break;
        case host::Liveness::State::hung:
          log::warn(target, "mount did not answer in time; killing its program before remount",
                    {{"target", target_path}, {"unit", unit}, {"timeout", format_duration(probe_timeout_)}});
          if (replaced_) replaced_(ReplaceCause::hung);
          // Outright: a stopped or wedged program ignores the SIGTERM of a
          // stop, which would wait out systemd's stop timeout first.
          if (const auto error = host_->run(systemd::systemctl_kill_argv(use_nsenter_, unit))) {
            log::warn(target, "killing the hung mount program failed (continuing)",
                      {{"unit", unit}, {"error", *error}});
          }
          break;
      }
      note_changed(target_path);
      if (const auto error = host_->run(systemd::host_argv(use_nsenter_, {"umount", "-l", target_path}))) {
        log::warn(target, "lazy umount of stale mount failed", {{"target", target_path}, {"error", *error}});
      }
      // A hung mount program still holds its unit, and systemd would refuse
      // the new one under the same name. Usually the unit is gone already, so
      // the result says nothing worth logging.
      (void)host_->run(systemd::systemctl_stop_argv(use_nsenter_, unit));
    }
  }

  if (auto error = host_->make_directories(target_path)) return Io{std::move(*error)};

  const SplitEnv split = split_secrets(env);
  SecretFile secrets(*host_);
  if (!split.secret.empty()) {
    if (auto error = secrets.open(systemd::environment_file(split.secret))) return Io{std::move(*error)};
  }
  const auto argv =
      systemd::host_argv(use_nsenter_, systemd::systemd_run_argv(unit, secrets.host_path(), split.visible, orvex_path_,
                                                                 orvex.args, with_overrides(limits_, orvex.limits),
                                                                 orvex.confined.value_or(confined_)));

  // The probe may have waited long: a caller that has gone since gets no mount.
  if (abandoned && abandoned()) return std::nullopt;
  note_changed(target_path);
  log::info(target, "launching orvex mount",
            {{"volume", params.volume_id}, {"bucket", orvex.bucket}, {"target", target_path}, {"unit", unit}});
  const auto launched = std::chrono::steady_clock::now();
  if (auto error = host_->run(argv)) return HostCommand{std::move(*error)};

  std::vector<std::string> secret_values;
  for (const auto& [name, value] : split.secret) secret_values.push_back(value);
  if (auto error = wait_until_ready(target_path, unit, secret_values)) {
    // Best effort: the error that matters is the one we return.
    (void)host_->run(systemd::systemctl_stop_argv(use_nsenter_, unit));
    return error;
  }
  if (ready_) ready_(std::chrono::steady_clock::now() - launched);
  return std::nullopt;
}

std::optional<MountError> Mounter::wait_until_ready(const std::string& target_path, const std::string& unit,
                                                   const std::vector<std::string>& secrets) {
  const auto deadline = std::chrono::steady_clock::now() + ready_timeout_;
  const std::uint64_t since = watcher_->generation();
  {
    // Not kept through the wait: a large table would cost every waiter its size.
    const auto table = host_->mountinfo();
    if (const auto* error = std::get_if<IoError>(&table)) return Io{*error};
    if (host::is_mounted(std::get<std::string>(table), target_path)) {
      log::info(target, "mount is ready", {{"target", target_path}});
      return std::nullopt;
    }
  }

  // Not there yet: watch the mount program as well, so that one which ends
  // without mounting is answered at once rather than at the deadline. systemd
  // is asked on a thread of its own, so that a mount which appears meanwhile
  // is answered without waiting for the answer.
  log::debug(target, "mount not in the table yet; waiting for the table to change", {{"target", target_path}});
  const std::uint64_t id = watcher_->enter(target_path, since);
  // Most mounts come soon after the launch, and need no question at all.
  struct Over {
    std::mutex mutex;
    std::condition_variable cv;
    bool over = false;
  };
  const auto over = std::make_shared<Over>();
  std::optional<std::thread> asking;
  const auto ask_at = std::chrono::steady_clock::now() + ask_after;
  if (ask_at < deadline) {
    {
      const std::lock_guard lock(helpers_mutex_);
      ++helpers_;
    }
    try {
      asking.emplace([this, id, unit, over, ask_at] {
        {
          std::unique_lock lock(over->mutex);
          over->cv.wait_until(lock, ask_at, [&] { return over->over; });
        }
        // Once the time has come the question is asked, even by a wait that
        // has just ended, so that its record is the same however threads run.
        if (std::chrono::steady_clock::now() >= ask_at) {
          const host::ProcessWatch program = watch_program(unit);
          watcher_->watch_program(id, program.fd, program.ended);
        }
        const std::lock_guard lock(helpers_mutex_);
        if (--helpers_ == 0) helpers_done_.notify_all();
      });
    } catch (const std::system_error&) {
      // No thread to spare: the wait is the plain one.
      const std::lock_guard lock(helpers_mutex_);
      --helpers_;
    }
  }
  const MountWatcher::Result result = watcher_->wait(id, deadline);
  {
    const std::lock_guard lock(over->mutex);
    over->over = true;
  }
  over->cv.notify_all();
  if (asking) {
    // On failure the question comes before the stop, as the unit's record
    // reads; on success nobody waits for it.
    if (std::holds_alternative<MountWatcher::Outcome>(result) &&
        std::get<MountWatcher::Outcome>(result) == MountWatcher::Outcome::mounted) {
      asking->detach();
    } else {
      asking->join();
    }
  }

  if (const auto* error = std::get_if<IoError>(&result)) return Io{*error};
  switch (std::get<MountWatcher::Outcome>(result)) {
    case MountWatcher::Outcome::mounted:
      log::info(target, "mount is ready", {{"target", target_path}});
      return std::nullopt;
    case MountWatcher::Outcome::exited:
      log::warn(target, "mount program ended before its mount appeared; not waiting any longer",
                {{"target", target_path}, {"unit", unit}});
      return NotReady{unit, ready_timeout_, program_end(unit, secrets)};
    case MountWatcher::Outcome::timed_out:
      break;
  }
  return NotReady{unit, ready_timeout_};
}

namespace {

// `text` with every occurrence of each of `secrets` replaced, longest first
// so that no part of a longer one survives a shorter one's replacement.
std::string without_secrets(std::string text, std::vector<std::string> secrets) {
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 10)) {
      text.replace(at, secret.size(), "[redacted]");
    }
  }
  return text;
}

}  // namespace

ProgramEnd Mounter::program_end(const std::string& unit, const std::vector<std::string>& secrets) {
  ProgramEnd end;
  const std::string service = unit + ".service";
  // systemd's record of the end and the program's last output reach the
  // journal a moment after the end itself: look again, briefly, until the
  // record is there.
  const auto give_up = std::chrono::steady_clock::now() + journal_patience;
  bool readable = false;
  while (true) {
    const auto answer = host_->run_output(systemd::journalctl_unit_export_argv(use_nsenter_, unit, journal_entries));
    const auto* output = std::get_if<host::Output>(&answer);
    if (output == nullptr) break;
    readable = true;
    std::vector<std::string> lines;
    for (const auto& entry : systemd::parse_export(output->text)) {
      const auto field = [&entry](std::string_view name) {
        const auto it = entry.find(name);
        return it == entry.end() ? std::string_view() : std::string_view(it->second);
      };
      if (field("_SYSTEMD_UNIT") == service) {
        lines.emplace_back(field("MESSAGE"));
      } else if (field("UNIT") == service && !field("EXIT_CODE").empty()) {
        end.how = systemd::describe_exit(field("EXIT_CODE"), field("EXIT_STATUS"));
      }
    }
    if (lines.size() > program_lines_shown) lines.erase(lines.begin(), lines.end() - program_lines_shown);
    end.lines.clear();
    for (auto& line : lines) end.lines.push_back(without_secrets(std::move(line), secrets));
    if (!end.how.empty() || std::chrono::steady_clock::now() >= give_up) break;
    std::this_thread::sleep_for(journal_poll);
  }
  if (end.how.empty()) {
    // No journal to ask, or no record in it: what systemd still knows, if the
    // unit has not been collected yet.
    const auto shown = host_->run_output(systemd::systemctl_main_exit_argv(use_nsenter_, unit));
    if (const auto* output = std::get_if<host::Output>(&shown)) {
      std::string code;
      std::string status;
      std::string_view text = output->text;
      while (!text.empty()) {
        const std::string_view line = text.substr(0, text.find('\n'));
        if (line.starts_with("ExecMainCode=")) code = line.substr(13);
        if (line.starts_with("ExecMainStatus=")) status = line.substr(15);
        text.remove_prefix(std::min(text.size(), line.size() + 1));
      }
      end.how = systemd::describe_exit(code, status);
    }
  }
  if (!readable) end.lines.clear();
  return end;
}

host::ProcessWatch Mounter::watch_program(const std::string& unit) {
  const auto answer = host_->run_output(systemd::systemctl_main_pid_argv(use_nsenter_, unit));
  const auto* output = std::get_if<host::Output>(&answer);
  std::string_view text = output != nullptr ? std::string_view(output->text) : std::string_view();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  pid_t pid = -1;
  const auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (output == nullptr || code != std::errc() || end != text.data() + text.size() || pid < 0) {
    log::debug(target, "cannot learn the mount program's process; waiting for the mount alone",
               {{"unit", unit}, {"error", output == nullptr ? std::get<std::string>(answer) : "unexpected answer"}});
    return {};
  }
  // systemd has no main process for the unit: it has ended (and the unit may
  // be gone already, with --collect).
  if (pid == 0) return {.ended = true};
  const host::ProcessWatch watch = host_->watch_exit(pid, unit);
  if (watch.fd < 0 && !watch.ended) {
    log::debug(target, "cannot watch the mount program's process from here; waiting for the mount alone",
               {{"unit", unit}});
  }
  return watch;
}

std::optional<MountError> Mounter::unmount(const std::string& volume_id, const std::string& target_path,
                                           const Abandoned& abandoned) {
  if (auto refused = check_target(target_path)) return refused;
  const std::string unit = unit_name(target_path);

  const std::optional<TargetLock> lock = acquire(target_path, abandoned);
  // A caller that gave up while we queued for the target may since have
  // asked for the opposite; doing its work now would undo that.
  if (!lock || (abandoned && abandoned())) return std::nullopt;
  note_changed(target_path);

  // A hung program would hold the stop below for systemd's whole stop
  // timeout; a probe of anything else answers at once.
  if (host_->probe(target_path, probe_timeout_).state == host::Liveness::State::hung) {
    log::warn(target, "mount did not answer in time; killing its program",
              {{"target", target_path}, {"unit", unit}, {"timeout", format_duration(probe_timeout_)}});
    if (const auto error = host_->run(systemd::systemctl_kill_argv(use_nsenter_, unit))) {
      log::warn(target, "killing the hung mount program failed (continuing)", {{"unit", unit}, {"error", *error}});
    }
  }

  if (const auto error = host_->run(systemd::systemctl_stop_argv(use_nsenter_, unit))) {
    log::warn(target, "systemctl stop failed (continuing)", {{"unit", unit}, {"error", *error}});
  }

  const auto before = host_->mountinfo();
  if (const auto* error = std::get_if<IoError>(&before)) return Io{*error};
  if (host::is_mounted(std::get<std::string>(before), target_path)) {
    if (const auto error = host_->run(systemd::host_argv(use_nsenter_, {"umount", target_path}))) {
      log::warn(target, "umount failed", {{"target", target_path}, {"error", *error}});
    }
  }

  const auto after = host_->mountinfo();
  if (const auto* error = std::get_if<IoError>(&after)) return Io{*error};
  if (host::is_mounted(std::get<std::string>(after), target_path)) {
    return HostCommand{"target " + target_path + " is still mounted after stop+umount"};
  }

  // Only an empty directory goes; anything else the kubelet or a user left
  // there is not ours to delete, and failing here would gain nothing.
  host_->remove_directory(target_path);

  // Logged before the entry goes: once it is gone a newcomer may start on this
  // target, and its records must not precede ours.
  log::info(target, "unpublished", {{"volume", volume_id}, {"target", target_path}});
  const std::lock_guard table(locks_mutex_);
  if (const auto it = locks_.find(target_path); it != locks_.end() && it->second == lock->mutex) locks_.erase(it);
  return std::nullopt;
}

}  // namespace orvex::mounter
