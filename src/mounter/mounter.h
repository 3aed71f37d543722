// The mount manager: publishes a target by starting the mount program in a
// transient systemd unit and waiting for the mount, and takes it back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/table_events.h"
#include "mounter/mount_error.h"
#include "mounter/mount_watcher.h"
#include "mounter/publish.h"

namespace orvex::mounter {

using host::Host;

// Thread-safe: mount and unmount may run concurrently from many workers.
// Work on one target is serialised; different targets run in parallel.
class Mounter {
 public:
  // Waits for mounts with the changes that `table_events` reports.
  // A mount point that does not answer a probe within `probe_timeout` is
  // hung.
  Mounter(std::unique_ptr<Host> host, std::unique_ptr<host::TableEvents> table_events, std::string orvex_path,
          bool use_nsenter, std::chrono::nanoseconds ready_timeout = std::chrono::seconds(15),
          std::chrono::nanoseconds probe_timeout = default_probe_timeout);
  Mounter(const Mounter&) = delete;
  Mounter& operator=(const Mounter&) = delete;
  ~Mounter();

  // How long a healthy mount may take to answer a stat of its root: one
  // request to its program, answered from memory, but queued behind whatever
  // else the program is doing for the pod on a slow store.
  static constexpr std::chrono::nanoseconds default_probe_timeout = std::chrono::seconds(10);

  // Asked while the job waits for the target's lock, once it holds it, and
  // after each slow step: true when whoever asked for the work has gone, so
  // that it is not done at all. Empty: never gone.
  using Abandoned = std::function<bool()>;

  // Why a mount was replaced.
  enum class ReplaceCause { dead, hung };
  using ReplacedObserver = std::function<void(ReplaceCause)>;

  // Told of every mount replaced; set before the Mounter is shared.
  void on_replaced(ReplacedObserver observer) { replaced_ = std::move(observer); }

  // Told, of every mount that appeared, how long it took from its launch;
  // set before the Mounter is shared.
  using ReadyObserver = std::function<void(std::chrono::nanoseconds)>;
  void on_ready(ReadyObserver observer) { ready_ = std::move(observer); }
  // The operator's bounds for every mount's unit, which a volume's own
  // override one by one; set before the Mounter is shared. None by default.
  void set_unit_limits(systemd::UnitLimits defaults) { limits_ = std::move(defaults); }
  // Whether every mount's unit is confined (systemd::confinement_properties)
  // unless its volume says otherwise; set before the Mounter is shared. Off
  // by default.
  void set_confined(bool confined) { confined_ = confined; }

  // Removes the credentials files that a driver killed during a publish left
  // behind, and that no publish running now can need. For start-up.
  void remove_leftover_credentials();

  // nullopt once the target is in the mount table (or already was, alive),
  // or when `abandoned` says so before the launch. A dead mount, or one that
  // does not answer a probe in time (whose program is killed first), is
  // detached and replaced.
  // Exceptions other than MountError values propagate; no lock stays held.
  std::optional<MountError> mount(const PublishParams& params, const Abandoned& abandoned = {});

  // Stops the target's unit (killing its program first if the mount is hung),
  // unmounts it if needed and removes its empty directory. Idempotent: a
  // target never published succeeds too. Nothing is done when `abandoned`
  // says so.
  std::optional<MountError> unmount(const std::string& volume_id, const std::string& target_path,
                                    const Abandoned& abandoned = {});

  // The target's lock, created on first use. Callers must not hold another
  // target's lock or the table's mutex while acquiring it.
  std::shared_ptr<std::timed_mutex> lock_for(const std::string& target);

  // Waits until `target` is in the mount table, reading it at once and then
  // on each change: NotReady after ready_timeout, or as soon as the unit's
  // mount program has ended without it (saying how, and its last lines with
  // every one of `secrets` replaced); Io if the table cannot be read.
  std::optional<MountError> wait_until_ready(const std::string& target, const std::string& unit,
                                             const std::vector<std::string>& secrets = {});

 private:
  class TargetLock;

  // How the unit's program ended and what it last wrote, from the journal (or
  // from systemd alone where there is none).
  ProgramEnd program_end(const std::string& unit, const std::vector<std::string>& secrets);

  // Asks systemd once for the unit's main process and watches it if it can.
  host::ProcessWatch watch_program(const std::string& unit);

  // Holds the target's lock only once the table still maps the target to it,
  // so a request queued on a lock that unmount has just dropped from the table
  // cannot run beside one that took the new lock.
  // nullopt when `abandoned` says so while it waits.
  std::optional<TargetLock> acquire(const std::string& target, const Abandoned& abandoned);

  // The target's state has changed: the next live answer is worth an INFO.
  void note_changed(const std::string& target);

  const std::string orvex_path_;
  const std::chrono::nanoseconds ready_timeout_;
  const std::chrono::nanoseconds probe_timeout_;
  const std::unique_ptr<Host> host_;
  const std::unique_ptr<MountWatcher> watcher_;  // reads through host_

  // Guards `locks_` and nothing else; held only for one lookup, insertion or
  // removal, never while waiting for a target's lock or running a host
  // operation. Order: a target's lock may be held when this is taken, never
  // the reverse. An entry is removed only by a holder of the lock it maps to.
  std::mutex locks_mutex_;
  std::map<std::string, std::shared_ptr<std::timed_mutex>> locks_;

  // Guards `quiet_` alone: the targets found live since their last change.
  std::mutex quiet_mutex_;
  std::set<std::string> quiet_;

  ReplacedObserver replaced_;
  ReadyObserver ready_;
  systemd::UnitLimits limits_;
  bool confined_ = false;

  // Counts the threads that ask systemd about a mount program; the destructor
  // waits for them.
  std::mutex helpers_mutex_;
  std::condition_variable helpers_done_;
  int helpers_ = 0;

  const bool use_nsenter_;
};

}  // namespace orvex::mounter
