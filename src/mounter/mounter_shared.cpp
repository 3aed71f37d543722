// The Mounter's shared mounts: one mount program per digest (mounter/share.h)
// at a directory of its own, bound onto every target whose publish is alike.
// Which targets use which shared mount is read from the node each time (the
// device their mounts share), never kept here.
#include <algorithm>

#include "kubelet/target.h"
#include "log/log.h"
#include "mounter/limits.h"
#include "mounter/mounter.h"
#include "mounter/share.h"
#include "mounter/unit_name.h"
#include "util/os_error.h"

namespace orvex::mounter {
namespace {

constexpr auto target = log::Target::mounter;

}  // namespace

bool Mounter::shares(const PublishParams& params, const Request& request) const {
  if (!options_.share_mounts || !request.orvex.share.value_or(true)) return false;
  // An inline volume's id is made for its pod alone: nothing to share.
  if (inline_ephemeral(params)) return false;
  // Only targets where the unpublish of another finds them (share.h's
  // other_targets) may share.
  const auto layout = kubelet::kubelet_target(params.target_path);
  return layout && params.target_path == kubelet::target_path(options_.kubelet_dir, layout->pod_uid, layout->volume);
}

std::optional<std::unique_lock<std::timed_mutex>> Mounter::lock_digest(const std::string& digest, const Job& job,
                                                                       std::shared_ptr<std::timed_mutex>& keep) {
  {
    const std::lock_guard digests(digests_mutex_);
    std::erase_if(digests_, [](const auto& entry) { return entry.second.expired(); });
    auto& weak = digests_[digest];
    keep = weak.lock();
    if (!keep) {
      keep = std::make_shared<std::timed_mutex>();
      weak = keep;
    }
  }
  std::unique_lock held(*keep, std::defer_lock);
  while (!held.try_lock_until(std::min(std::chrono::steady_clock::now() + look_for_gone_callers, job.deadline))) {
    if (job.gone() || job.out_of_time()) return std::nullopt;
  }
  return held;
}

std::optional<MountError> Mounter::mount_shared(const PublishParams& params, const Request& request,
                                                const Call& call) {
  auto key = host_->node_key();
  if (auto* error = std::get_if<IoError>(&key)) return Io{std::move(*error)};
  const auto layout = kubelet::kubelet_target(params.target_path);
  const systemd::UnitLimits limits = with_overrides(options_.unit_limits, request.orvex.limits);
  const bool confined = request.orvex.confined.value_or(options_.confined);
  const std::string digest =
      share_digest({params, layout->volume, limits, confined, options_.orvex_path}, std::get<std::string>(key));
  const Shared shared{digest, kubelet::shared_directory(options_.kubelet_dir, digest)};
  // The program runs the request as it is, mounted at the shared directory.
  PublishParams at_shared = params;
  at_shared.target_path = shared.directory;
  auto checked = check(at_shared);
  if (auto* error = std::get_if<MountError>(&checked)) return std::move(*error);
  const Request& program = std::get<Request>(checked);

  const std::optional<TargetLock> lock = acquire(params.target_path, call.abandoned);
  if (!lock || (call.abandoned && call.abandoned())) return std::nullopt;
  Job job = job_for(params.target_path, unit_name(params.target_path), call, publish_allowance());

  if (const auto mounted = mounted_at(job.target); const auto* error = std::get_if<IoError>(&mounted)) {
    return Io{*error};
  } else if (std::get<bool>(mounted)) {
    // A live mount at the target, a bind of this shared mount or a program of
    // its own from before sharing, is kept as any live mount is.
    const auto bound = job.within(options_.probe_timeout);
    const host::Liveness liveness = host_->probe(job.target, bound);
    if (liveness.state == host::Liveness::State::live || liveness.state == host::Liveness::State::unknown) {
      report_live(job.target);
      return std::nullopt;
    }
    if (liveness.state == host::Liveness::State::hung && bound < options_.probe_timeout) {
      return OutOfTime{"probing the mount at the target"};
    }
    // Dead or hung: the shared mount below is looked at (and replaced) under
    // its digest's lock; the target's own mount is detached to be bound
    // again. A program of the target's own goes with its unit.
    log::warn(target, "mount at the target does not answer; binding the shared mount again",
              {{"target", job.target}, {"unit", shared_unit_name(digest)}});
    note_changed(job.target);
    if (liveness.state == host::Liveness::State::hung) (void)job.units.kill(job.unit);
    if (const auto detached = job.units.unmount(job.target, systemd::Units::Lazy::yes); !detached.done()) {
      log::warn(target, "lazy umount of stale mount failed", {{"target", job.target}, {"error", detached.text}});
    }
    (void)job.units.stop(job.unit);
  }

  std::shared_ptr<std::timed_mutex> keep;
  const auto digest_lock = lock_digest(digest, job, keep);
  if (!digest_lock) return job.gone() ? std::nullopt : std::optional<MountError>(OutOfTime{"waiting for the shared mount"});
  Job program_job(shared.directory, shared_unit_name(digest), job.deadline, units_, call.abandoned);
  if (auto error = mount_at(program_job, program, at_shared)) return error;
  // A caller gone before the launch gets none; and a bind is made only of a
  // mount that is there, never of the bare directory below it.
  if (job.gone()) return std::nullopt;
  if (const auto there = mounted_at(shared.directory); const auto* error = std::get_if<IoError>(&there)) {
    return Io{*error};
  } else if (!std::get<bool>(there)) {
    return HostCommand{"the shared mount " + program_job.unit + " is not at " + shared.directory};
  }

  if (auto error = make_target_directory(job)) return error;
  std::optional<MountError> failed;
  if (const auto bound = job.units.bind(shared.directory, job.target); !bound.done()) {
    failed = bound.timed_out() && job.out_of_time() ? MountError(OutOfTime{"binding the shared mount: " + bound.text})
                                                    : MountError(HostCommand{bound.text, bound.timed_out()});
  } else if (const auto mounted = mounted_at(job.target); const auto* error = std::get_if<IoError>(&mounted)) {
    failed = Io{*error};
  } else if (!std::get<bool>(mounted)) {
    failed = HostCommand{"the bind of " + shared.directory + " did not appear at target " + job.target};
  }
  if (failed) {
    // A program that no target is bound to would run on with nobody to
    // unpublish it: it goes now, unless another target uses it.
    (void)retire_if_unused(program_job, layout->volume, job.target);
    return failed;
  }
  note_changed(job.target);
  log::info(target, "bound to a shared mount",
            {{"volume", params.volume_id}, {"target", job.target}, {"unit", program_job.unit}});
  return std::nullopt;
}

std::variant<std::optional<Mounter::Shared>, IoError> Mounter::shared_of(const std::string& target_path) {
  using Found = std::optional<Shared>;
  if (!kubelet::kubelet_target(target_path)) return Found();
  auto at_target = host_->mount_devices({target_path});
  if (auto* error = std::get_if<IoError>(&at_target)) return std::move(*error);
  const auto device = std::get<std::vector<std::optional<std::uint64_t>>>(at_target).front();
  if (!device) return Found();
  auto mounts = shared_mounts();
  if (auto* error = std::get_if<IoError>(&mounts)) return std::move(*error);
  for (const auto& [shared, on] : std::get<SharedMounts>(mounts)) {
    if (on == device) return Found(shared);
  }
  return Found();
}

std::optional<MountError> Mounter::unmount_shared(Job& job, const std::string& volume_id, const Shared& shared) {
  std::shared_ptr<std::timed_mutex> keep;
  const auto digest_lock = lock_digest(shared.digest, job, keep);
  if (!digest_lock) return job.gone() ? std::nullopt : std::optional<MountError>(OutOfTime{"waiting for the shared mount"});

  if (auto error = unmount_target(job, "umount")) return error;
  host_->remove_directory(job.target);

  const std::string unit = shared_unit_name(shared.digest);
  Job program_job(shared.directory, unit, job.deadline, units_, {});
  auto left = retire_if_unused(program_job, kubelet::kubelet_target(job.target)->volume, job.target);
  if (auto* error = std::get_if<MountError>(&left)) return std::move(*error);
  log::info(target, "unpublished",
            {{"volume", volume_id},
             {"target", job.target},
             {"unit", unit},
             {"targets_left", std::to_string(std::get<std::size_t>(left))}});
  return std::nullopt;
}

std::variant<std::size_t, MountError> Mounter::retire_if_unused(Job& program_job, const std::string& volume,
                                                               const std::string& except) {
  // The last target gone takes the program with it. Asked of the node under
  // the digest's lock, so that no publish binds meanwhile, and of the program
  // there now: if it replaced the one `except` was bound to, its own targets
  // are the ones that count.
  auto now = host_->mount_devices({program_job.target});
  if (auto* error = std::get_if<IoError>(&now)) return Io{std::move(*error)};
  if (const auto device = std::get<std::vector<std::optional<std::uint64_t>>>(now).front()) {
    auto others = other_targets(*host_, options_.kubelet_dir, volume, *device, except);
    if (auto* error = std::get_if<IoError>(&others)) return Io{std::move(*error)};
    if (const std::size_t left = std::get<std::vector<std::string>>(others).size(); left > 0) return left;
  }
  if (auto error = retire(program_job)) return std::move(*error);
  log::info(target, "stopped a shared mount that no target uses", {{"unit", program_job.unit}});
  return std::size_t{0};
}

std::variant<Mounter::SharedMounts, IoError> Mounter::shared_mounts() {
  SharedMounts mounts;
  auto names = host_->list_directory(kubelet::shared_root(options_.kubelet_dir));
  if (auto* error = std::get_if<IoError>(&names)) return std::move(*error);
  std::vector<std::string> directories;
  for (const auto& name : std::get<std::vector<std::string>>(names)) {
    if (!is_share_digest(name)) continue;
    directories.push_back(kubelet::shared_directory(options_.kubelet_dir, name));
    mounts.push_back({{name, directories.back()}, std::nullopt});
  }
  if (mounts.empty()) return mounts;
  auto devices = host_->mount_devices(directories);
  if (auto* error = std::get_if<IoError>(&devices)) return std::move(*error);
  const auto& found = std::get<std::vector<std::optional<std::uint64_t>>>(devices);
  for (std::size_t i = 0; i < mounts.size(); ++i) mounts[i].second = found[i];
  return mounts;
}

Mounter::SharedUsage Mounter::shared_usage() {
  SharedUsage usage;
  auto mounts = shared_mounts();
  if (!std::holds_alternative<SharedMounts>(mounts)) return usage;
  std::vector<std::uint64_t> shared;
  for (const auto& [directory, on] : std::get<SharedMounts>(mounts)) {
    if (on) shared.push_back(*on);
  }
  usage.programs = shared.size();
  if (shared.empty()) return usage;
  // Every pod's CSI volume directories: the targets that may be bound.
  const std::string pods = kubelet::pods_directory(options_.kubelet_dir);
  auto uids = host_->list_directory(pods);
  if (!std::holds_alternative<std::vector<std::string>>(uids)) return usage;
  std::vector<std::string> candidates;
  for (const auto& uid : std::get<std::vector<std::string>>(uids)) {
    auto volumes = host_->list_directory(kubelet::csi_volumes_directory(options_.kubelet_dir, uid));
    if (!std::holds_alternative<std::vector<std::string>>(volumes)) continue;
    for (const auto& volume : std::get<std::vector<std::string>>(volumes)) {
      candidates.push_back(kubelet::target_path(options_.kubelet_dir, uid, volume));
    }
  }
  if (candidates.empty()) return usage;
  auto bound = host_->mount_devices(candidates);
  if (!std::holds_alternative<std::vector<std::optional<std::uint64_t>>>(bound)) return usage;
  for (const auto& device : std::get<std::vector<std::optional<std::uint64_t>>>(bound)) {
    if (device && std::find(shared.begin(), shared.end(), *device) != shared.end()) ++usage.targets;
  }
  return usage;
}

void Mounter::remove_staging(const std::string& target_path) {
  host_->remove_empty_tree(options_.host_files + default_staging_directory(target_path));
}

}  // namespace orvex::mounter
