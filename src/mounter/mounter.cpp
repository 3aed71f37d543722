#include "mounter/mounter.h"

#include <algorithm>
#include <condition_variable>
#include <system_error>
#include <thread>
#include <memory>
#include <utility>

#include "log/log.h"
#include "mounter/limits.h"
#include "mounter/unit_name.h"
#include "systemd/commands.h"
#include "systemd/journal.h"
#include "util/os_error.h"

namespace orvex::mounter {
namespace {

constexpr auto target = log::Target::mounter;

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

Mounter::Mounter(std::unique_ptr<Host> host, std::unique_ptr<host::TableEvents> table_events, Options options)
    : options_(std::move(options)),
      host_(std::move(host)),
      watcher_(std::make_unique<MountWatcher>(*host_, std::move(table_events))),
      units_(*host_, options_.use_nsenter, options_.host_command_timeout) {}

Mounter::~Mounter() {
  // Questions to systemd still running use host_ and watcher_; each is bounded.
  std::unique_lock lock(helpers_mutex_);
  helpers_done_.wait(lock, [this] { return helpers_ == 0; });
}

std::shared_ptr<std::timed_mutex> Mounter::lock_for(const std::string& target_path) {
  const std::lock_guard targets(targets_mutex_);
  auto& lock = targets_[target_path].lock;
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
    const std::lock_guard targets(targets_mutex_);
    const auto it = targets_.find(target_path);
    if (it != targets_.end() && it->second.lock == lock.mutex) return lock;
    // Dropped by an unmount while we queued: the table mutex is released
    // before the stale lock, then we queue on the current one.
  }
}

void Mounter::remove_leftover_credentials() {
  // Older than any publish can still need: all that one may wait out, and
  // a wide margin.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(publish_allowance()) + credentials_margin;
  if (const int removed = host_->remove_private_files_older_than(age); removed > 0) {
    log::info(target, "removed credentials files left by an earlier run", {{"count", std::to_string(removed)}});
  }
}

std::variant<bool, IoError> Mounter::mounted_at(const std::string& target_path) {
  auto answer = host_->mounted_at({target_path});
  if (auto* error = std::get_if<IoError>(&answer)) return std::move(*error);
  return std::get<std::vector<bool>>(answer).front();
}

void Mounter::note_changed(const std::string& target_path) {
  const std::lock_guard targets(targets_mutex_);
  if (const auto it = targets_.find(target_path); it != targets_.end()) it->second.quiet = false;
}

bool Mounter::first_live(const std::string& target_path) {
  const std::lock_guard targets(targets_mutex_);
  const auto it = targets_.find(target_path);
  return it != targets_.end() && !std::exchange(it->second.quiet, true);
}

std::chrono::nanoseconds Mounter::publish_allowance() const {
  // The probe, the kill, detach and stop of a replaced mount, the check of
  // the target directory, the launch, the wait for the mount and the stop
  // (then kill) after a failed one.
  return 2 * options_.probe_timeout + 6 * options_.host_command_timeout + options_.ready_timeout;
}

std::chrono::nanoseconds Mounter::unpublish_allowance() const {
  // The probe, the kill of a hung program, the stop, the kill after it and
  // the umount.
  return options_.probe_timeout + 4 * options_.host_command_timeout;
}

Mounter::Job Mounter::job_for(const std::string& target_path, std::string unit, const Call& call,
                              std::chrono::nanoseconds allowance) const {
  const auto deadline = call.deadline ? *call.deadline : std::chrono::steady_clock::now() + allowance;
  return Job(target_path, std::move(unit), deadline, units_, call.abandoned);
}

void Mounter::report_live(const std::string& target_path) {
  // The kubelet asks again on every sync of the pod: say so once per change
  // of the target, not once a minute.
  if (first_live(target_path)) {
    log::info(target, "already mounted; nothing to do", {{"target", target_path}});
  } else {
    log::debug(target, "already mounted; nothing to do", {{"target", target_path}});
  }
}

std::optional<MountError> Mounter::make_target_directory(const Job& job) {
  auto error = host_->make_directories(job.target, job.within(options_.probe_timeout));
  if (!error) return std::nullopt;
  if (error->code == ETIMEDOUT && job.out_of_time()) return OutOfTime{"looking at the target directory"};
  return Io{std::move(*error)};
}

void Mounter::stop_or_kill(const std::string& unit, Quiet quiet) {
  const auto stopped = units_.stop(unit);
  if (stopped.done()) return;
  if (quiet == Quiet::no || stopped.timed_out()) {
    log::warn(target, "systemctl stop failed (continuing)", {{"unit", unit}, {"error", stopped.text}});
  }
  if (!stopped.timed_out()) return;
  if (const auto killed = units_.kill(unit); !killed.done()) {
    log::warn(target, "killing the mount program failed (continuing)", {{"unit", unit}, {"error", killed.text}});
  }
}

std::variant<Mounter::Request, MountError> Mounter::check(const PublishParams& params) {
  auto built = build_orvex_args(params);
  if (auto* error = std::get_if<MountError>(&built)) return std::move(*error);
  Request request{std::move(std::get<OrvexArgs>(built)), build_env(params)};
  for (const auto& [name, value] : request.env) {
    // Refused here, named, rather than by systemd with a bare exit status.
    if (auto refused = systemd::refused_value(name, value)) return InvalidArgument{std::move(*refused)};
  }
  return request;
}

std::optional<MountError> Mounter::mount(const PublishParams& params, const Call& call) {
  auto checked = check(params);
  if (auto* error = std::get_if<MountError>(&checked)) return std::move(*error);
  const Request& request = std::get<Request>(checked);
  if (shares(params, request)) return mount_shared(params, request, call);

  const std::optional<TargetLock> lock = acquire(params.target_path, call.abandoned);
  // A caller that gave up while we queued for the target may since have
  // asked for the opposite; doing its work now would undo that.
  if (!lock || (call.abandoned && call.abandoned())) return std::nullopt;

  Job job = job_for(params.target_path, unit_name(params.target_path), call, publish_allowance());
  return mount_at(job, request, params);
}

std::optional<MountError> Mounter::mount_at(Job& job, const Request& request, const PublishParams& params) {
  std::optional<ReplaceCause> replacing;
  auto cleared = clear_target(job, replacing);
  if (auto* error = std::get_if<MountError>(&cleared)) return std::move(*error);
  if (std::get<bool>(cleared)) return std::nullopt;

  if (auto error = make_target_directory(job)) return error;
  const auto launched = std::chrono::steady_clock::now();
  if (auto error = launch(job, request, params)) return error;
  if (replacing && options_.on_replaced) options_.on_replaced(*replacing);
  if (options_.on_ready) options_.on_ready(std::chrono::steady_clock::now() - launched);
  return std::nullopt;
}

std::variant<bool, MountError> Mounter::clear_target(Job& job, std::optional<ReplaceCause>& replacing) {
  const auto mounted = mounted_at(job.target);
  if (const auto* error = std::get_if<IoError>(&mounted)) return Io{*error};
  if (!std::get<bool>(mounted)) return false;

  const auto bound = job.within(options_.probe_timeout);
  const host::Liveness liveness = host_->probe(job.target, bound);
  switch (liveness.state) {
    case host::Liveness::State::unknown:
      log::warn(target, "cannot probe the mount now (too many hung mounts wait); taking it as live",
                {{"target", job.target}, {"unit", job.unit}});
      [[fallthrough]];
    case host::Liveness::State::live:
      report_live(job.target);
      return true;
    case host::Liveness::State::dead:
      log::warn(target, "stale mount present; detaching before remount",
                {{"target", job.target}, {"unit", job.unit}, {"error", os_error_text(liveness.error)}});
      replacing = ReplaceCause::dead;
      break;
    case host::Liveness::State::hung:
      // Cut short by the call's time, the probe proves nothing: a healthy
      // mount of a busy program may take longer to answer.
      if (bound < options_.probe_timeout) return OutOfTime{"probing the mount at the target"};
      log::warn(target, "mount did not answer in time; killing its program before remount",
                {{"target", job.target}, {"unit", job.unit}, {"timeout", format_duration(options_.probe_timeout)}});
      replacing = ReplaceCause::hung;
      // Outright: a stopped or wedged program ignores the SIGTERM of a
      // stop, which would wait out systemd's stop timeout first.
      if (const auto killed = job.units.kill(job.unit); !killed.done()) {
        log::warn(target, "killing the hung mount program failed (continuing)",
                  {{"unit", job.unit}, {"error", killed.text}});
      }
      break;
  }
  note_changed(job.target);
  if (const auto detached = job.units.unmount(job.target, systemd::Units::Lazy::yes); !detached.done()) {
    log::warn(target, "lazy umount of stale mount failed", {{"target", job.target}, {"error", detached.text}});
  }
  // A hung mount program still holds its unit, and systemd would refuse
  // the new one under the same name. Usually the unit is gone already, so
  // the result says nothing worth logging.
  (void)job.units.stop(job.unit);
  if (job.out_of_time()) return OutOfTime{"clearing the stale mount at the target"};
  return false;
}

std::optional<MountError> Mounter::launch(Job& job, const Request& request, const PublishParams& params) {
  const SplitEnv split = split_secrets(request.env);
  SecretFile secrets(*host_);
  if (!split.secret.empty()) {
    if (auto error = secrets.open(systemd::environment_file(split.secret))) return Io{std::move(*error)};
  }
  const systemd::UnitSpec spec{job.unit,
                               secrets.host_path(),
                               split.visible,
                               options_.orvex_path,
                               request.orvex.args,
                               with_overrides(options_.unit_limits, request.orvex.limits),
                               request.orvex.confined.value_or(options_.confined)};

  // The probe may have waited long: a caller that has gone since gets no mount.
  if (job.gone()) return std::nullopt;
  note_changed(job.target);
  log::info(target, "launching orvex mount",
            {{"volume", params.volume_id}, {"bucket", request.orvex.bucket}, {"target", job.target}, {"unit", job.unit}});
  if (const auto started = job.units.start(spec); !started.done()) {
    if (started.timed_out()) {
      // systemd may have made the unit before the launch was killed; one left
      // running would hold the name, and maybe a mount nobody waits for.
      log::warn(target, "launch did not finish in time; stopping the unit it may have started",
                {{"target", job.target}, {"unit", job.unit}, {"error", started.text}});
      stop_or_kill(job.unit, Quiet::no);
      if (job.out_of_time()) return OutOfTime{"starting the mount's unit: " + started.text};
    }
    return HostCommand{started.text, started.timed_out()};
  }

  std::vector<std::string> secret_values;
  for (const auto& [name, value] : split.secret) secret_values.push_back(value);
  // The wait has its own bound, and goes on past the caller's deadline: the
  // mount a caller that gave up has launched is then there for its retry,
  // which waits for the target's lock meanwhile.
  if (auto error = wait_until_ready(job.target, job.unit, secret_values)) {
    // Best effort: the error that matters is the one we return, unless the
    // program outlives the stop.
    stop_or_kill(job.unit, Quiet::yes);
    return error;
  }
  return std::nullopt;
}

// Asks systemd about the unit's mount program on a thread of its own, once
// `ask_after` has passed, so that a mount which appears meanwhile is answered
// without waiting for the answer; the wait is then also woken when the
// program ends without its mount. The Mounter's destructor waits for the
// thread, which asks one bounded question.
class Mounter::ProgramQuestion {
 public:
  ProgramQuestion(Mounter& mounter, systemd::Units units, std::uint64_t wait_id, std::string unit,
                  std::chrono::steady_clock::time_point ask_at)
      : over_(std::make_shared<Over>()) {
    {
      const std::lock_guard lock(mounter.helpers_mutex_);
      ++mounter.helpers_;
    }
    try {
      thread_.emplace([&mounter, units, wait_id, unit = std::move(unit), over = over_, ask_at]() mutable {
        {
          std::unique_lock lock(over->mutex);
          over->cv.wait_until(lock, ask_at, [&] { return over->over; });
        }
        // Once the time has come the question is asked, even by a wait that
        // has just ended, so that its record is the same however threads run.
        if (std::chrono::steady_clock::now() >= ask_at) {
          const host::ProcessWatch program = mounter.watch_program(units, unit);
          mounter.watcher_->watch_program(wait_id, program.fd, program.ended);
        }
        const std::lock_guard lock(mounter.helpers_mutex_);
        if (--mounter.helpers_ == 0) mounter.helpers_done_.notify_all();
      });
    } catch (const std::system_error&) {
      // No thread to spare: the wait is the plain one.
      const std::lock_guard lock(mounter.helpers_mutex_);
      --mounter.helpers_;
    }
  }
  ProgramQuestion(const ProgramQuestion&) = delete;
  ProgramQuestion& operator=(const ProgramQuestion&) = delete;

  // The wait is over. On failure the question comes before the stop, as the
  // unit's record reads (`wait`); on success nobody waits for it.
  void finish(bool wait) {
    {
      const std::lock_guard lock(over_->mutex);
      over_->over = true;
    }
    over_->cv.notify_all();
    if (!thread_) return;
    if (wait) {
      thread_->join();
    } else {
      thread_->detach();
    }
    thread_.reset();
  }
  ~ProgramQuestion() {
    if (thread_) finish(true);
  }

 private:
  struct Over {
    std::mutex mutex;
    std::condition_variable cv;
    bool over = false;
  };
  const std::shared_ptr<Over> over_;
  std::optional<std::thread> thread_;
};

std::optional<MountError> Mounter::wait_until_ready(const std::string& target_path, const std::string& unit,
                                                   const std::vector<std::string>& secrets) {
  const auto deadline = std::chrono::steady_clock::now() + options_.ready_timeout;
  const std::uint64_t since = watcher_->generation();
  {
    const auto mounted = mounted_at(target_path);
    if (const auto* error = std::get_if<IoError>(&mounted)) return Io{*error};
    if (std::get<bool>(mounted)) {
      log::info(target, "mount is ready", {{"target", target_path}});
      return std::nullopt;
    }
  }

  log::debug(target, "mount not in the table yet; waiting for the table to change", {{"target", target_path}});
  const std::uint64_t id = watcher_->enter(target_path, since);
  // Most mounts come soon after the launch, and need no question at all.
  const auto ask_at = std::chrono::steady_clock::now() + ask_after;
  std::optional<ProgramQuestion> question;
  if (ask_at < deadline) question.emplace(*this, units_, id, unit, ask_at);
  const MountWatcher::Result result = watcher_->wait(id, deadline);
  const bool mounted = std::holds_alternative<MountWatcher::Outcome>(result) &&
                       std::get<MountWatcher::Outcome>(result) == MountWatcher::Outcome::mounted;
  if (question) question->finish(!mounted);

  if (const auto* error = std::get_if<IoError>(&result)) return Io{*error};
  switch (std::get<MountWatcher::Outcome>(result)) {
    case MountWatcher::Outcome::mounted:
      log::info(target, "mount is ready", {{"target", target_path}});
      return std::nullopt;
    case MountWatcher::Outcome::exited:
      log::warn(target, "mount program ended before its mount appeared; not waiting any longer",
                {{"target", target_path}, {"unit", unit}});
      return NotReady{unit, options_.ready_timeout, program_end(units_, unit, secrets)};
    case MountWatcher::Outcome::timed_out:
      break;
  }
  return NotReady{unit, options_.ready_timeout};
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

ProgramEnd Mounter::program_end(systemd::Units& units, const std::string& unit,
                                const std::vector<std::string>& secrets) {
  ProgramEnd end;
  // systemd's record of the end and the program's last output reach the
  // journal a moment after the end itself: look again, briefly, until the
  // record is there.
  const auto give_up = std::chrono::steady_clock::now() + journal_patience;
  bool readable = false;
  while (true) {
    auto tail = units.journal_tail(unit, journal_entries);
    if (!tail.done()) break;
    readable = true;
    auto& lines = tail.value.lines;
    if (lines.size() > program_lines_shown) lines.erase(lines.begin(), lines.end() - program_lines_shown);
    end.how = std::move(tail.value.how);
    end.lines.clear();
    for (auto& line : lines) end.lines.push_back(without_secrets(std::move(line), secrets));
    if (!end.how.empty() || std::chrono::steady_clock::now() >= give_up) break;
    std::this_thread::sleep_for(journal_poll);
  }
  if (end.how.empty()) {
    // No journal to ask, or no record in it: what systemd still knows, if the
    // unit has not been collected yet.
    if (auto how = units.main_exit(unit); how.done()) end.how = std::move(how.value);
  }
  if (!readable) end.lines.clear();
  return end;
}

host::ProcessWatch Mounter::watch_program(systemd::Units& units, const std::string& unit) {
  const auto pid = units.main_pid(unit);
  if (!pid.done()) {
    log::debug(target, "cannot learn the mount program's process; waiting for the mount alone",
               {{"unit", unit}, {"error", pid.outcome.text}});
    return {};
  }
  // systemd has no main process for the unit: it has ended (and the unit may
  // be gone already, with --collect).
  if (pid.value == 0) return {.ended = true};
  const host::ProcessWatch watch = host_->watch_exit(pid.value, unit);
  if (watch.fd < 0 && !watch.ended) {
    log::debug(target, "cannot watch the mount program's process from here; waiting for the mount alone",
               {{"unit", unit}});
  }
  return watch;
}

std::optional<MountError> Mounter::unmount(const std::string& volume_id, const std::string& target_path,
                                           const Call& call) {
  if (auto refused = check_target(target_path)) return refused;

  const std::optional<TargetLock> lock = acquire(target_path, call.abandoned);
  // A caller that gave up while we queued for the target may since have
  // asked for the opposite; doing its work now would undo that.
  if (!lock || (call.abandoned && call.abandoned())) return std::nullopt;
  note_changed(target_path);
  Job job = job_for(target_path, unit_name(target_path), call, unpublish_allowance());
  // Whatever the switch says now: a target bound while it was on is unbound.
  auto shared = shared_of(job.target);
  if (auto* error = std::get_if<IoError>(&shared)) return Io{std::move(*error)};
  if (auto& found = std::get<std::optional<Shared>>(shared)) {
    if (auto error = unmount_shared(job, volume_id, *found)) return error;
    forget(job.target, lock->mutex);
    return std::nullopt;
  }

  if (auto error = retire(job)) return error;

  // Logged before the entry goes: once it is gone a newcomer may start on this
  // target, and its records must not precede ours.
  log::info(target, "unpublished", {{"volume", volume_id}, {"target", job.target}});
  forget(job.target, lock->mutex);
  return std::nullopt;
}

std::optional<MountError> Mounter::retire(Job& job) {
  // A hung program would hold the stop below for systemd's whole stop
  // timeout; a probe of anything else answers at once.
  const auto bound = job.within(options_.probe_timeout);
  if (host_->probe(job.target, bound).state == host::Liveness::State::hung) {
    if (bound < options_.probe_timeout) return OutOfTime{"probing the mount at the target"};
    log::warn(target, "mount did not answer in time; killing its program",
              {{"target", job.target}, {"unit", job.unit}, {"timeout", format_duration(options_.probe_timeout)}});
    if (const auto killed = job.units.kill(job.unit); !killed.done()) {
      log::warn(target, "killing the hung mount program failed (continuing)",
                {{"unit", job.unit}, {"error", killed.text}});
    }
  }

  if (const auto stopped = job.units.stop(job.unit); !stopped.done()) {
    log::warn(target, "systemctl stop failed (continuing)", {{"unit", job.unit}, {"error", stopped.text}});
    if (job.out_of_time()) return OutOfTime{"stopping " + job.unit};
    if (stopped.timed_out()) {
      // A program that ignores SIGTERM keeps its unit stopping, and its mount,
      // until systemd's own stop timeout: end it now.
      if (const auto killed = job.units.kill(job.unit); !killed.done()) {
        log::warn(target, "killing the mount program failed (continuing)",
                  {{"unit", job.unit}, {"error", killed.text}});
      }
    }
  }

  if (auto error = unmount_target(job, "stop+umount")) return error;

  // Only an empty directory goes; anything else the kubelet or a user left
  // there is not ours to delete, and failing here would gain nothing.
  host_->remove_directory(job.target);
  remove_staging(job.target);
  return std::nullopt;
}


std::optional<MountError> Mounter::unmount_target(Job& job, const std::string& after_what) {
  const auto before = mounted_at(job.target);
  if (const auto* error = std::get_if<IoError>(&before)) return Io{*error};
  if (std::get<bool>(before)) {
    if (const auto unmounted = job.units.unmount(job.target, systemd::Units::Lazy::no); !unmounted.done()) {
      if (unmounted.timed_out()) {
        if (job.out_of_time()) return OutOfTime{"unmounting the target: " + unmounted.text};
        return HostCommand{unmounted.text, true};
      }
      log::warn(target, "umount failed", {{"target", job.target}, {"error", unmounted.text}});
    }
  }
  const auto after = mounted_at(job.target);
  if (const auto* error = std::get_if<IoError>(&after)) return Io{*error};
  if (std::get<bool>(after)) return HostCommand{"target " + job.target + " is still mounted after " + after_what};
  return std::nullopt;
}

void Mounter::forget(const std::string& target_path, const std::shared_ptr<std::timed_mutex>& lock) {
  const std::lock_guard targets(targets_mutex_);
  if (const auto it = targets_.find(target_path); it != targets_.end() && it->second.lock == lock) targets_.erase(it);
}

}  // namespace orvex::mounter
