/*
 * Answers status, why and check by reading this process's mount table through the Host, asking the
 * systemd layer about units, and joining the two with the model's pure functions. collect_status
 * parses the table, finds shared and Orvex mounts, lists every Orvex unit, probes all mount points
 * at once and hands everything to build_status. collect_why turns its argument into units with
 * their targets through Mounts and Wanted, then reads each unit's state, exposure rating and
 * journal tail. run_checks runs namespace entry first and lets the host checks run only when it
 * passed, ending with the driver probe.
 */
#include "diagnose/queries.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <set>
#include <system_error>
#include <thread>

#include "host/mount_table.h"
#include "mounter/mounter.h"
#include "mounter/unit_name.h"
#include "systemd/units.h"

namespace orvex::diagnose {
namespace {

// The driver's own bound: a mount it would take for hung is stale here too.
constexpr auto probe_bound = mounter::Mounter::default_probe_timeout;
// More threads than the probes of hung mounts a Host lets wait at once would
// only be told "unknown" sooner.
constexpr std::size_t max_probing_threads = 64;

systemd::Units units_of(host::Host& host, const Settings& settings) {
  return systemd::Units(host, settings.use_nsenter, settings.command_timeout);
}

// Both alternatives are strings, so they are told apart only by index: 0 holds the table text, 1
// the error message. Callers must use get_if<1> and get<0>, never get by type.
std::variant<std::string, std::string> read_table(host::Host& host) {
  auto table = host.mountinfo();
  if (auto* error = std::get_if<IoError>(&table)) {
    return std::variant<std::string, std::string>(std::in_place_index<1>,
                                                  "cannot read the mount table: " + error->message);
  }
  return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(std::get<std::string>(table)));
}

// Whether each of `paths` answers a stat within the bound, all probed at
// once. A mount that does not answer, or that the host could not probe, is
// not live.
std::map<std::string, bool> probe_all(host::Host& host, const std::vector<std::string>& paths) {
  // char rather than bool: vector<bool> packs bits, so threads writing neighbouring entries would
  // race, while each char here is written by exactly one thread.
  std::vector<char> live(paths.size(), 0);
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    // Each fetch-and-increment of the shared counter hands out one index, so every path is probed
    // exactly once, and a thread stuck on a hung mount leaves the remaining paths to the others.
    for (std::size_t i = next++; i < paths.size(); i = next++) {
      live[i] = host.probe(paths[i], probe_bound).state == host::Liveness::State::live;
    }
  };
  std::vector<std::thread> helpers;
  // The count includes the calling thread, hence helpers start from 1: 100 paths give 63 helpers
  // plus the caller, and 0 or 1 path starts none.
  const std::size_t wanted = std::min(paths.size(), max_probing_threads);
  for (std::size_t i = 1; i < wanted; ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads: the ones there share the rest
    }
  }
  // The caller takes part as well, so even when no helper could be started every path still gets
  // probed.
  work();
  // All threads must finish before `live` is read; the lambda captures it and `next` by reference.
  for (std::thread& helper : helpers) helper.join();
  std::map<std::string, bool> answers;
  // A path listed twice becomes one key, and the answer of its last position stands.
  for (std::size_t i = 0; i < paths.size(); ++i) answers[paths[i]] = live[i] != 0;
  return answers;
}

std::variant<std::map<std::string, UnitInfo>, std::string> show_units(host::Host& host, const Settings& settings,
                                                                      const std::vector<std::string>& names,
                                                                      std::string_view failure) {
  // No host command runs for an empty list.
  if (names.empty()) return std::map<std::string, UnitInfo>{};
  auto shown = units_of(host, settings).status(names);
  // The caller's failure text is prefixed to systemd's own account of what went wrong.
  if (!shown.done()) return std::string(failure) + shown.outcome.text;
  return std::move(shown.value);
}

// Every Orvex service systemd lists, in any state, with its status.
std::variant<std::map<std::string, UnitInfo>, std::string> list_units(host::Host& host, const Settings& settings) {
  // Lists the services matching the Orvex prefix pattern, then asks the status of each listed
  // name; failure in either step comes back as text.
  const auto listed = units_of(host, settings).list(std::string(mounter::unit_prefix) + "*", mounter::unit_prefix);
  if (!listed.done()) return "cannot list the Orvex units: " + listed.outcome.text;
  return show_units(host, settings, listed.value, "cannot read the Orvex units' state: ");
}

// journalctl on a node without a running journald reads nothing and says so
// only on standard error; ask systemd instead.
bool journal_running(host::Host& host, const Settings& settings) {
  const auto state = units_of(host, settings).active_state("systemd-journald");
  // A query that fails counts as not running, so the journal is then skipped rather than read with
  // an uncertain outcome.
  return state.done() && state.value == systemd::ActiveState::active;
}

// ---- why

// What the mount table says of the units `why` looks at.
struct Mounts {
  std::string table;
  std::vector<MountEntry> entries;
  std::vector<SharedMount> shared;

  // The unit that serves the mount at `target`: its shared mount's, or its
  // own.
  std::string unit_at(const std::string& target) const {
    // A target bound to a shared mount is served by the shared unit; any other target maps to the
    // unit name derived from its own path.
    const SharedMount* mount = shared_mount_of(shared, target);
    return mount ? mount->unit : mounter::unit_name(target);
  }

  // Where `unit` is mounted: a shared unit's directory, or the FUSE mount
  // whose own unit it is.
  std::optional<std::string> mount_of(const std::string& unit) const {
    // Shared units are matched first, so such a unit resolves to its directory rather than to any
    // FUSE entry.
    for (const SharedMount& mount : shared) {
      if (mount.unit == unit) return mount.directory;
    }
    for (const MountEntry& m : entries) {
      // Only FUSE entries count, and the first one in table order whose path derives this unit
      // name wins.
      if (is_fuse(m.fstype) && mounter::unit_name(m.mount_point) == unit) return m.mount_point;
    }
    return std::nullopt;
  }

  // The targets that share `unit`'s mount, but `target`.
  std::vector<std::string> shared_with(const std::string& unit, const std::optional<std::string>& target) const {
    std::vector<std::string> others;
    for (const SharedMount& mount : shared) {
      if (mount.unit != unit) continue;
      for (const std::string& other : mount.targets) {
        // Comparing a string with an optional: a nullopt target equals no string, so then every
        // target of the shared mount is returned.
        if (other != target) others.push_back(other);
      }
    }
    return others;
  }
};

// The units asked about, in the order found, each with its target if known.
class Wanted {
 public:
  void add(const std::string& unit, std::optional<std::string> target) {
    // A linear search keeps the order of first insertion and merges a repeated unit into its first
    // entry.
    const auto it = std::find_if(units_.begin(), units_.end(), [&](const auto& w) { return w.first == unit; });
    if (it == units_.end()) {
      units_.emplace_back(unit, std::move(target));
    } else if (!it->second) {
      it->second = std::move(target);
    }
  }
  const std::vector<std::pair<std::string, std::optional<std::string>>>& units() const { return units_; }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> units_;
};

// A pod's units: those of its mounts, those systemd lists, and those only
// the journal still knows, from the time before systemd collected them.
std::optional<std::string> add_units_of_pod(host::Host& host, const Settings& settings, const Mounts& mounts,
                                            const std::string& uid, bool journal, Wanted& wanted) {
  // First source: the pod's FUSE mounts in the kubelet tree, each added with its mount point as
  // target.
  for (const MountEntry& m : mounts.entries) {
    const auto pod = kubelet_target(m.mount_point);
    if (is_fuse(m.fstype) && pod && pod->pod_uid == uid) wanted.add(mounts.unit_at(m.mount_point), m.mount_point);
  }
  auto listed = list_units(host, settings);
  // A failed listing aborts the whole pod query, whereas a failed journal lookup below is ignored.
  if (auto* error = std::get_if<std::string>(&listed)) return std::move(*error);
  std::vector<std::string> names;
  for (const auto& [name, info] : std::get<std::map<std::string, UnitInfo>>(listed)) names.push_back(name);
  // Listed units get their target from mount_of, which is nullopt for a unit with nothing mounted.
  for (const auto& name : units_of_pod(names, uid)) wanted.add(name, mounts.mount_of(name));
  if (journal) {
    // Units collected by systemd are still named in the journal, which is only asked when journald
    // runs.
    const auto logged = units_of(host, settings).journal_units(mounter::unit_prefix);
    if (logged.done()) {
      for (const auto& name : units_of_pod(logged.value, uid)) wanted.add(name, mounts.mount_of(name));
    }
  }
  return std::nullopt;
}

// systemd-analyze's rating of a unit systemd knows, or why there is none.
void rate_exposure(systemd::Units& units, WhyUnit& why) {
  auto rating = units.exposure(why.unit);
  // Three outcomes: the command failed, it gave a rating, or it succeeded with empty output; only
  // the rating sets exposure.
  if (!rating.done()) {
    why.exposure_note = "systemd-analyze security failed: " + rating.outcome.text;
  } else if (!rating.value.empty()) {
    why.exposure = std::move(rating.value);
  } else {
    why.exposure_note = "systemd-analyze security gave no rating";
  }
}

void read_journal(systemd::Units& units, bool journal, WhyUnit& why) {
  if (!journal) {
    why.journal_note = "the journal is not available on this node (systemd-journald is not running)";
    return;
  }
  // Asks for at most journal_line_count of the unit's most recent messages.
  auto lines = units.messages(why.unit, journal_line_count);
  if (!lines.done()) {
    why.journal_note = "cannot read the journal: " + lines.outcome.text;
    return;
  }
  why.journal_lines = std::move(lines.value);
  // Journal stays unavailable when journald is not running or the read failed; the note is set in
  // each case but a non-empty read.
  why.journal = why.journal_lines.empty() ? Journal::empty : Journal::lines;
  if (why.journal_lines.empty()) why.journal_note = "no journal entries for this unit";
}

// ---- check

Check check_namespace_entry(host::Host& host, const Settings& settings) {
  Check check{.name = "namespace entry"};
  // Counted as passed, so run_checks still goes on with the host checks when nsenter is turned
  // off.
  if (!settings.use_nsenter) {
    check.passed = true;
    check.skipped = true;
    check.detail = "off (--use-nsenter false): host commands run in this process's namespaces";
    return check;
  }
  if (const auto entered = units_of(host, settings).reach_host(); !entered.done()) {
    check.detail = "nsenter into PID 1 failed: " + entered.text;
    check.fix =
        "run the driver's pod with hostPID: true and privileged: true; on the host itself, pass "
        "--use-nsenter false";
    return check;
  }
  check.passed = true;
  check.detail = "nsenter into the namespaces of PID 1 works";
  return check;
}

Check check_systemd(host::Host& host, const Settings& settings) {
  Check check{.name = "systemd"};
  systemd::Units units = units_of(host, settings);
  const auto init = units.init_name();
  if (!init.done()) {
    check.detail = "cannot read PID 1's name: " + init.outcome.text;
    check.fix = "make namespace entry work first";
    return check;
  }
  // An empty process name is shown as "unnamed" rather than as a blank in the sentence.
  if (init.value != "systemd") {
    check.detail = "PID 1 is " + (init.value.empty() ? std::string("unnamed") : init.value) + ", not systemd";
    // The advice depends on where the tool runs: inside the pod it needs hostPID, on the host
    // itself nsenter can be switched on.
    check.fix = settings.use_nsenter
                    ? "mounts run as transient systemd units: the node's init must be systemd, and the pod needs "
                      "hostPID: true to reach it"
                    : "mounts run as transient systemd units: run this on the node, or pass --use-nsenter true "
                      "from the driver's container";
    return check;
  }
  const auto version = units.version();
  if (!version.done()) {
    check.detail = "PID 1 is systemd but does not answer: " + version.outcome.text;
    check.fix = "check that systemd on the node is running (systemctl is-system-running)";
    return check;
  }
  check.passed = true;
  check.detail = "PID 1 is systemd " + version.value;
  return check;
}

// FileType::other falls through to the general "special file" below the switch.
std::string_view describe(systemd::FileType type) {
  switch (type) {
    case systemd::FileType::regular:
      return "regular file";
    case systemd::FileType::directory:
      return "directory";
    case systemd::FileType::character_device:
      return "character device";
    case systemd::FileType::block_device:
      return "block device";
    case systemd::FileType::fifo:
      return "fifo";
    case systemd::FileType::socket:
      return "socket";
    case systemd::FileType::other:
      break;
  }
  return "special file";
}

Check check_fuse(host::Host& host, const Settings& settings) {
  Check check{.name = "/dev/fuse"};
  const auto type = units_of(host, settings).file_type("/dev/fuse");
  if (!type.done()) {
    check.detail = "missing on the node: " + type.outcome.text;
    check.fix = "load the FUSE module on the node (modprobe fuse)";
  } else if (type.value != systemd::FileType::character_device) {
    check.detail = "/dev/fuse is a " + std::string(describe(type.value)) + ", not the FUSE device";
    check.fix = "load the FUSE module on the node (modprobe fuse)";
  } else {
    check.passed = true;
    check.detail = "present on the node";
  }
  return check;
}

Check check_mount_program(host::Host& host, const Settings& settings) {
  Check check{.name = "mount program"};
  const std::string& path = settings.orvex_path;
  const std::string fix = "the init container installs it; --orvex-path (ORVEX_HOST_PATH) must name the same path";
  systemd::Units units = units_of(host, settings);
  const auto type = units.file_type(path);
  if (!type.done()) {
    check.detail = path + " is missing on the node: " + type.outcome.text;
    check.fix = fix;
    return check;
  }
  if (type.value != systemd::FileType::regular) {
    check.detail = path + " is a " + std::string(describe(type.value)) + ", not a program";
    check.fix = fix;
    return check;
  }
  // Only whether the test succeeded matters; its output is not read.
  if (!units.executable(path).done()) {
    check.detail = path + " is not executable";
    check.fix = "make it executable on the node (chmod 0755); the init container installs it with mode 0755";
    return check;
  }
  check.passed = true;
  check.detail = path + " is an executable file on the node";
  return check;
}

// The mounts the driver needs to see as the node does, and only those: other
// drivers' mounts elsewhere in the kubelet directory, or the kubelet
// directory itself on a mount of its own, are none of its business.
Check check_propagation(host::Host& host, const Settings& settings) {
  Check check{.name = "mount propagation"};
  // named reads "A", "A and B" or "A, B and C": the last pair is joined with "and", the others
  // with commas.
  const std::vector<std::string> directories = kubelet::propagated_directories(settings.kubelet_dir);
  std::string named;
  for (std::size_t i = 0; i < directories.size(); ++i) {
    named += (i == 0 ? "" : i + 1 == directories.size() ? " and " : ", ") + directories[i];
  }
  const auto host_table = units_of(host, settings).host_mount_table();
  if (!host_table.done()) {
    check.detail = "cannot read the node's mount table: " + host_table.outcome.text;
    check.fix = "make namespace entry work first";
    return check;
  }
  // The driver's own table is read in this process's namespace, while host_table came from the
  // node through the systemd layer; the check compares the two.
  const auto own = read_table(host);
  if (const auto* error = std::get_if<1>(&own)) {
    check.detail = *error;
    check.fix = "run this in the driver's container";
    return check;
  }
  std::size_t compared = 0;
  const auto missing = missing_from_driver(parse_mountinfo(host_table.value), std::get<0>(own), directories, compared);
  if (!missing.empty()) {
    // For example, 2 missing of 5 compared gives "2 of 5 mounts under ... are not seen here, e.g."
    // followed by the first missing path in the host table's order.
    check.detail = std::to_string(missing.size()) + " of " + std::to_string(compared) + " mounts under " + named +
                   " on the node are not seen here, e.g. " + missing.front();
    check.fix = "mount each of " + named +
                " into the driver's container at the same path with mountPropagation: Bidirectional";
    return check;
  }
  check.passed = true;
  check.detail = compared == 0 ? "no mounts under " + named + " on the node to compare"
                               : "all " + std::to_string(compared) + " mounts under " + named +
                                     " on the node are seen here";
  return check;
}

Check check_probe(const Prober& probe) {
  Check check{.name = "driver probe"};
  // The prober returns text only on failure; nullopt means the driver answered ready.
  if (auto error = probe()) {
    check.detail = *error;
    check.fix = "check that the driver runs and listens on --endpoint (CSI_ENDPOINT); see its log";
    return check;
  }
  check.passed = true;
  check.detail = "the driver answers Probe: ready";
  return check;
}

}  // namespace

// Order matters: shared mounts must be found before orvex_mounts, which leaves their directories
// and targets out. Shared directories and single mounts are then probed in one batch, so hung
// mounts cost the bound once.
std::variant<std::vector<StatusRow>, std::string> collect_status(host::Host& host, const Settings& settings) {
  auto table = read_table(host);
  if (auto* error = std::get_if<1>(&table)) return std::move(*error);
  auto units = list_units(host, settings);
  if (auto* error = std::get_if<std::string>(&units)) return std::move(*error);
  const auto& unit_map = std::get<std::map<std::string, UnitInfo>>(units);
  const std::vector<MountEntry> entries = parse_mountinfo(std::get<0>(table));
  const std::vector<SharedMount> shared = shared_mounts(entries, settings.kubelet_dir);
  const std::vector<MountEntry> mounts = orvex_mounts(entries, shared, unit_map);
  std::vector<std::string> points;
  for (const SharedMount& mount : shared) points.push_back(mount.directory);
  for (const MountEntry& mount : mounts) points.push_back(mount.mount_point);
  return build_status(mounts, shared, probe_all(host, points), unit_map);
}

std::variant<std::vector<WhyUnit>, std::string> collect_why(host::Host& host, const Settings& settings,
                                                            const std::string& argument) {
  auto table = read_table(host);
  if (auto* error = std::get_if<1>(&table)) return std::move(*error);
  // The table text is moved into Mounts, which keeps it for host::is_mounted below.
  Mounts mounts{std::move(std::get<0>(table)), {}, {}};
  mounts.entries = parse_mountinfo(mounts.table);
  mounts.shared = shared_mounts(mounts.entries, settings.kubelet_dir);
  // Asked once here and reused for both pod lookup and every unit's journal.
  const bool journal = journal_running(host, settings);

  Wanted wanted;
  switch (subject_of(argument)) {
    case Subject::target:
      // A target path is taken at its word even when nothing is mounted there, so its unit is
      // reported.
      wanted.add(mounts.unit_at(argument), argument);
      break;
    case Subject::unit: {
      // The argument may carry a unit suffix; bare_unit_name gives the form that the maps and
      // lists use.
      const std::string unit(systemd::bare_unit_name(argument));
      wanted.add(unit, mounts.mount_of(unit));
      break;
    }
    case Subject::pod:
      if (auto error = add_units_of_pod(host, settings, mounts, argument, journal, wanted)) return std::move(*error);
      break;
  }

  std::vector<std::string> names;
  std::vector<std::string> mounted;
  for (const auto& [name, target] : wanted.units()) {
    names.push_back(name);
    // Only targets that are mounted get probed; the others keep MountState::not_mounted.
    if (target && host::is_mounted(mounts.table, *target)) mounted.push_back(*target);
  }
  auto shown = show_units(host, settings, names, "cannot read the units' state: ");
  if (auto* error = std::get_if<std::string>(&shown)) return std::move(*error);
  const auto& infos = std::get<std::map<std::string, UnitInfo>>(shown);
  const std::map<std::string, bool> live = probe_all(host, mounted);

  systemd::Units units = units_of(host, settings);
  std::vector<WhyUnit> report;
  for (const auto& [name, target] : wanted.units()) {
    WhyUnit why;
    why.unit = name;
    why.target = target;
    why.pod = target ? kubelet_target(*target) : kubelet_target_of_unit(name);
    why.shared_with = mounts.shared_with(name, target);
    // A target absent from the probe answers leaves mount at not_mounted.
    if (const auto probed = target ? live.find(*target) : live.end(); probed != live.end()) {
      why.mount = probed->second ? MountState::live : MountState::stale;
    }
    const auto info = infos.find(name);
    why.state = unit_state(info == infos.end() ? nullptr : &info->second);
    // Relies on unit_state returning "gone" for a null unit, so info is found here; exposure is
    // only rated for units systemd knows.
    if (why.state != "gone") {
      why.info = info->second;
      rate_exposure(units, why);
    }
    read_journal(units, journal, why);
    // A name made up from a target path that nothing on the node knows.
    const bool known = why.state != "gone" || why.mount != MountState::not_mounted || why.journal == Journal::lines;
    // Pod queries drop units known to nothing; a target or unit query always reports its one unit,
    // even when unknown.
    if (known || subject_of(argument) != Subject::pod) report.push_back(std::move(why));
  }
  return report;
}

std::vector<Check> run_checks(host::Host& host, const Settings& settings, const Prober& probe) {
  struct HostCheck {
    const char* name;
    Check (*run)(host::Host&, const Settings&);
  };
  // These run only when namespace entry passed; the names label the placeholder checks otherwise.
  constexpr std::array<HostCheck, 4> host_checks = {{{"systemd", check_systemd},
                                                     {"/dev/fuse", check_fuse},
                                                     {"mount program", check_mount_program},
                                                     {"mount propagation", check_propagation}}};
  // Namespace entry goes first because every host check below runs its commands through it; a
  // skipped entry counts as passed.
  std::vector<Check> checks = {check_namespace_entry(host, settings)};
  const bool host_reachable = checks.front().passed;
  for (const HostCheck& host_check : host_checks) {
    if (host_reachable) {
      checks.push_back(host_check.run(host, settings));
    } else {
      // Every host command would fail the same way; one fix is enough.
      checks.push_back({.name = host_check.name,
                        .detail = "not checked: no host command runs without namespace entry",
                        .fix = "make namespace entry work first"});
    }
  }
  // The probe talks to the driver's socket rather than running a host command, so it runs whether
  // or not the host was reachable.
  checks.push_back(check_probe(probe));
  return checks;
}

}  // namespace orvex::diagnose
