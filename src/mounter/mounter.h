// The mount manager: publishes a target by starting the mount program in a
// transient systemd unit and waiting for the mount, and takes it back.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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
  Mounter(std::unique_ptr<Host> host, std::unique_ptr<host::TableEvents> table_events, std::string orvex_path,
          bool use_nsenter, std::chrono::nanoseconds ready_timeout = std::chrono::seconds(15));
  Mounter(const Mounter&) = delete;
  Mounter& operator=(const Mounter&) = delete;
  ~Mounter();

  // Asked once the target's lock is held: true when whoever asked for the
  // work has gone (a job may wait long for a busy target), so that it is not
  // done at all. Empty: never gone.
  using Abandoned = std::function<bool()>;

  // nullopt once the target is in the mount table (or already was, alive),
  // or when `abandoned` says so before anything was done.
  // Exceptions other than MountError values propagate; no lock stays held.
  std::optional<MountError> mount(const PublishParams& params, const Abandoned& abandoned = {});

  // Stops the target's unit, unmounts it if needed and removes its empty
  // directory. Idempotent: a target never published succeeds too. Nothing is
  // done when `abandoned` says so.
  std::optional<MountError> unmount(const std::string& volume_id, const std::string& target_path,
                                    const Abandoned& abandoned = {});

  // The target's lock, created on first use. Callers must not hold another
  // target's lock or the table's mutex while acquiring it.
  std::shared_ptr<std::mutex> lock_for(const std::string& target);

  // Waits until `target` is in the mount table, reading it at once and then
  // on each change: NotReady after ready_timeout, or as soon as the unit's
  // mount program has ended without it; Io if the table cannot be read.
  std::optional<MountError> wait_until_ready(const std::string& target, const std::string& unit);

 private:
  class TargetLock;

  // Asks systemd once for the unit's main process and watches it if it can.
  host::ProcessWatch watch_program(const std::string& unit);

  // Holds the target's lock only once the table still maps the target to it,
  // so a request queued on a lock that unmount has just dropped from the table
  // cannot run beside one that took the new lock.
  TargetLock acquire(const std::string& target);

  const std::string orvex_path_;
  const std::chrono::nanoseconds ready_timeout_;
  const std::unique_ptr<Host> host_;
  const std::unique_ptr<MountWatcher> watcher_;  // reads through host_

  // Guards `locks_` and nothing else; held only for one lookup, insertion or
  // removal, never while waiting for a target's lock or running a host
  // operation. Order: a target's lock may be held when this is taken, never
  // the reverse. An entry is removed only by a holder of the lock it maps to.
  std::mutex locks_mutex_;
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;

  const bool use_nsenter_;
};

}  // namespace orvex::mounter
