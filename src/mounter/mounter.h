// The mount manager: publishes a target by starting the mount program in a
// transient systemd unit and waiting for the mount, and takes it back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host/host.h"
#include "host/table_events.h"
#include "mounter/mount_error.h"
#include "mounter/mount_watcher.h"
#include "mounter/publish.h"
#include "mounter/replace_cause.h"
#include "systemd/units.h"

namespace orvex::mounter {

using host::Host;

// Thread-safe: mount and unmount may run concurrently from many workers.
// Work on one target is serialised; different targets run in parallel.
class Mounter {
 public:
  // How long a healthy mount may take to answer a stat of its root: one
  // request to its program, answered from memory, but queued behind whatever
  // else the program is doing for the pod on a slow store.
  static constexpr std::chrono::nanoseconds default_probe_timeout = std::chrono::seconds(10);
  // How long any one command on the host may run before it is killed: far
  // beyond what a healthy systemd takes, short of what a kubelet waits.
  static constexpr std::chrono::nanoseconds default_host_command_timeout = std::chrono::seconds(30);

  // Told of every mount replaced, once its replacement has appeared.
  using ReplacedObserver = std::function<void(ReplaceCause)>;
  // Told, of every mount that appeared, how long it took from its launch.
  using ReadyObserver = std::function<void(std::chrono::nanoseconds)>;

  struct Options {
    std::string orvex_path;
    bool use_nsenter = true;
    // How long a launched mount may take to appear.
    std::chrono::nanoseconds ready_timeout = std::chrono::seconds(15);
    // A mount point that does not answer a probe within this is hung.
    std::chrono::nanoseconds probe_timeout = default_probe_timeout;
    // Every host command is killed past this.
    std::chrono::nanoseconds host_command_timeout = default_host_command_timeout;
    // The operator's bounds for every mount's unit, which a volume's own
    // override one by one. None by default.
    systemd::UnitLimits unit_limits;
    // Every mount's unit confined (systemd::confinement_properties) unless
    // its volume says otherwise. Off by default.
    bool confined = false;
    // Targets in the kubelet's layout under `kubelet_dir` whose publishes
    // are alike share one mount program, bound onto each target, unless
    // their volume says otherwise (--share-mounts). Off by default.
    bool share_mounts = false;
    std::string kubelet_dir = "/var/lib/kubelet";
    // Where this process reaches the host's files: "" in the host's mount
    // namespace, "/proc/1/root" from a container that enters it.
    std::string host_files;
    ReplacedObserver on_replaced;
    ReadyObserver on_ready;
  };

  // Waits for mounts with the changes that `table_events` reports.
  Mounter(std::unique_ptr<Host> host, std::unique_ptr<host::TableEvents> table_events, Options options);
  Mounter(const Mounter&) = delete;
  Mounter& operator=(const Mounter&) = delete;
  ~Mounter();

  // Asked while the job waits for the target's lock, once it holds it, and
  // after each slow step: true when whoever asked for the work has gone, so
  // that it is not done at all. Empty: never gone.
  using Abandoned = std::function<bool()>;

  // Who asked for a job, and by when it must be over.
  struct Call {
    Abandoned abandoned;
    // The caller's own deadline (the kubelet sets one on every call). Without
    // one the job has its allowance (publish_allowance, unpublish_allowance)
    // from when it holds the target's lock. Every host command and probe
    // runs under the smaller of its own bound and what is left; a job that
    // runs out answers OutOfTime, with what it started stopped. Only the wait
    // for a launched mount keeps its own bound: its mount is then there for
    // the caller's retry.
    std::optional<std::chrono::steady_clock::time_point> deadline;
  };

  // Every bound that one publish, or one unpublish, may wait out in turn:
  // what a call takes at the most when its caller set no deadline.
  std::chrono::nanoseconds publish_allowance() const;
  std::chrono::nanoseconds unpublish_allowance() const;

  // Removes the credentials files that a driver killed during a publish left
  // behind, and that no publish running now can need. For start-up.
  void remove_leftover_credentials();

  // nullopt once the target is in the mount table (or already was, alive),
  // or when the caller has gone before the launch. A dead mount, or one that
  // does not answer a probe in time (whose program is killed first), is
  // detached and replaced. A launch killed at the host-command bound is a
  // HostCommand error (timed_out) after the unit it may have made is stopped.
  // Exceptions other than MountError values propagate; no lock stays held.
  std::optional<MountError> mount(const PublishParams& params, const Call& call);
  std::optional<MountError> mount(const PublishParams& params, const Abandoned& abandoned = {}) {
    return mount(params, Call{abandoned, std::nullopt});
  }

  // Stops the target's unit (killing its program first if the mount is hung,
  // and after a stop that overran its bound), unmounts it if needed and
  // removes its empty directory. Idempotent: a target never published
  // succeeds too. Nothing is done when the caller has gone.
  std::optional<MountError> unmount(const std::string& volume_id, const std::string& target_path, const Call& call);
  std::optional<MountError> unmount(const std::string& volume_id, const std::string& target_path,
                                    const Abandoned& abandoned = {}) {
    return unmount(volume_id, target_path, Call{abandoned, std::nullopt});
  }

  // The target's lock, created on first use; for tests that hold it.
  std::shared_ptr<std::timed_mutex> TEST_lock_for(const std::string& target) { return lock_for(target); }

  // How many shared mount programs run, and how many targets are bound to
  // them, as the node tells: one listing of the shared directories and of
  // the pods, and one question per pod for each. Never waits on a mount.
  struct SharedUsage {
    std::size_t programs = 0;
    std::size_t targets = 0;
  };
  SharedUsage shared_usage();

  // Waits until `target` is in the mount table, reading it at once and then
  // on each change: NotReady after ready_timeout, or as soon as the unit's
  // mount program has ended without it (saying how, and its last lines with
  // every one of `secrets` replaced); Io if the table cannot be read.
  std::optional<MountError> wait_until_ready(const std::string& target, const std::string& unit,
                                             const std::vector<std::string>& secrets = {});

 private:
  // `held` is declared last so it is released before `mutex` drops the
  // reference that keeps the mutex alive.
  class TargetLock {
   public:
    explicit TargetLock(std::shared_ptr<std::timed_mutex> lock)
        : mutex(std::move(lock)), held(*mutex, std::defer_lock) {}

    std::shared_ptr<std::timed_mutex> mutex;
    std::unique_lock<std::timed_mutex> held;
  };

  // One job on one target, with the time it has: every host command of the job
  // goes through `units`, which holds the job's deadline.
  class Job {
   public:
    Job(std::string target_path, std::string unit_name, std::chrono::steady_clock::time_point over_by,
        const systemd::Units& all_units, Abandoned abandoned)
        : target(std::move(target_path)),
          unit(std::move(unit_name)),
          deadline(over_by),
          units(all_units.until(deadline)),
          abandoned_(std::move(abandoned)) {}

    // The smaller of `bound` and what is left of the job's time.
    std::chrono::nanoseconds within(std::chrono::nanoseconds bound) const {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
      return std::max(std::chrono::nanoseconds(1), std::min(bound, left));
    }
    bool out_of_time() const { return std::chrono::steady_clock::now() >= deadline; }
    bool gone() const { return abandoned_ && abandoned_(); }

    const std::string target;
    const std::string unit;
    const std::chrono::steady_clock::time_point deadline;
    systemd::Units units;

   private:
    const Abandoned abandoned_;
  };

  // A publish request once checked: what its unit will run, and with what.
  struct Request {
    OrvexArgs orvex;
    EnvEntries env;
  };

  class ProgramQuestion;

  // How often a job queued for a busy target or digest looks whether its
  // caller is still there and its time left.
  static constexpr auto look_for_gone_callers = std::chrono::milliseconds(100);

  // The job on `target` for `call`: until the caller's deadline, or
  // `allowance` from now when it set none.
  Job job_for(const std::string& target, std::string unit, const Call& call, std::chrono::nanoseconds allowance) const;
  // The target is found mounted and answering.
  void report_live(const std::string& target);
  // The job's target directory, made or found within the probe's bound.
  std::optional<MountError> make_target_directory(const Job& job);

  // The target's lock, created on first use. Callers must not hold another
  // target's lock or the table's mutex while acquiring it.
  std::shared_ptr<std::timed_mutex> lock_for(const std::string& target);

  // The steps of a publish, in order. `check` needs no lock and no host.
  std::variant<Request, MountError> check(const PublishParams& params);
  // Whether the target is already mounted and answering (true), or was
  // cleared for a new mount, saying why its mount was replaced.
  std::variant<bool, MountError> clear_target(Job& job, std::optional<ReplaceCause>& replacing);
  std::optional<MountError> launch(Job& job, const Request& request, const PublishParams& params);
  // clear_target, then the directory and the launch: a mount of its own at
  // the job's target, answering.
  std::optional<MountError> mount_at(Job& job, const Request& request, const PublishParams& params);

  // Shared mounts (mounter_shared.cpp). Lock order: a target's lock, then
  // its digest's, never the reverse and never two digests; a digest's lock
  // covers its shared directory, its unit and the decision whether any
  // target is still bound to it, so that a publish racing the last unpublish
  // either binds before the unpublish looks, or finds the program stopped
  // and launches a new one.
  struct Shared {
    std::string digest;
    std::string directory;
  };
  bool shares(const PublishParams& params, const Request& request) const;
  std::optional<MountError> mount_shared(const PublishParams& params, const Request& request, const Call& call);
  // Every shared directory under the kubelet directory, with the device of
  // the mount there (nullopt when none is): one listing, one question.
  using SharedMounts = std::vector<std::pair<Shared, std::optional<std::uint64_t>>>;
  std::variant<SharedMounts, IoError> shared_mounts();
  // The shared mount that `target` is a bind of (they share its device);
  // nullopt when it is none (or no mount).
  std::variant<std::optional<Shared>, IoError> shared_of(const std::string& target);
  std::optional<MountError> unmount_shared(Job& job, const std::string& volume_id, const Shared& shared);
  // Stops the unit of a mount that has no target left, detaches its
  // directory and removes what the driver made for it.
  std::optional<MountError> retire(Job& job);
  // Retires the shared mount at the job's target unless a target of
  // `volume` other than `except` is bound to the program there now; how many
  // are.
  std::variant<std::size_t, MountError> retire_if_unused(Job& program_job, const std::string& volume,
                                                         const std::string& except);
  // The digest's lock, held by the returned value; nullopt when the caller
  // has gone or its time ran out while it waited.
  std::optional<std::unique_lock<std::timed_mutex>> lock_digest(const std::string& digest, const Job& job,
                                                                std::shared_ptr<std::timed_mutex>& keep);
  // Removes the default staging directory of the mount that was at `target`
  // if it holds no files.
  void remove_staging(const std::string& target);

  // Stops the unit, and kills its program when the stop overran its bound:
  // a program that ignores SIGTERM would keep its unit, and its mount, until
  // systemd's own stop timeout. Each under its full bound: it undoes what a
  // call started, even one whose time has run out. `quiet`: a stop that
  // failed outright is not logged.
  enum class Quiet { no, yes };
  void stop_or_kill(const std::string& unit, Quiet quiet);

  // What the Mounter knows of one target. An entry exists while some job may
  // hold or wait for its lock; unmount removes it.
  struct Target {
    std::shared_ptr<std::timed_mutex> lock;
    // Found live since its last change: later live answers are not news.
    bool quiet = false;
  };

  // How the unit's program ended and what it last wrote, from the journal (or
  // from systemd alone where there is none).
  ProgramEnd program_end(systemd::Units& units, const std::string& unit, const std::vector<std::string>& secrets);

  // Asks systemd once for the unit's main process and watches it if it can.
  host::ProcessWatch watch_program(systemd::Units& units, const std::string& unit);

  // Holds the target's lock only once the table still maps the target to it,
  // so a request queued on a lock that unmount has just dropped from the table
  // cannot run beside one that took the new lock.
  // nullopt when `abandoned` says so while it waits.
  std::optional<TargetLock> acquire(const std::string& target, const Abandoned& abandoned);

  // Whether a mount point is at the target now; the host's error when it
  // cannot tell.
  std::variant<bool, IoError> mounted_at(const std::string& target);

  // Unmounts the job's target if it is mounted; an error when it still is
  // (after `after_what`, for the text).
  std::optional<MountError> unmount_target(Job& job, const std::string& after_what);

  // Drops the target's entry, held by `lock`, once it is unpublished.
  void forget(const std::string& target, const std::shared_ptr<std::timed_mutex>& lock);

  // The target's state has changed: the next live answer is worth an INFO.
  void note_changed(const std::string& target);
  // True the first time since its last change that the target is found live.
  bool first_live(const std::string& target);

  const Options options_;
  const std::unique_ptr<Host> host_;
  const std::unique_ptr<MountWatcher> watcher_;  // reads through host_
  systemd::Units units_;                         // runs through host_

  // Guards `targets_` and nothing else; held only for one lookup, insertion,
  // change or removal, never while waiting for a target's lock or running a
  // host operation. Order: a target's lock may be held when this is taken,
  // never the reverse. An entry is removed only by a holder of its lock.
  std::mutex targets_mutex_;
  std::map<std::string, Target> targets_;

  // Guards `digests_` alone; held only to find or make a digest's lock.
  std::mutex digests_mutex_;
  std::map<std::string, std::weak_ptr<std::timed_mutex>> digests_;

  // Counts the threads that ask systemd about a mount program; the destructor
  // waits for them (each asks one bounded question).
  std::mutex helpers_mutex_;
  std::condition_variable helpers_done_;
  int helpers_ = 0;
};

}  // namespace orvex::mounter
