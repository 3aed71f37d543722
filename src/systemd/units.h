// The whole dialogue with the host's systemd (and the few other host commands
// that act on a mount's unit), in units rather than argument vectors and text.
// Every call runs one host command under the bound given at construction and
// answers with a typed outcome: done, failed with its text, or timed out (the
// command was killed at the bound). Every systemctl and journalctl line is
// built here (from commands.h) and each output format is read here, once;
// nobody above this layer sees systemd's text.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"
#include "systemd/commands.h"
#include "systemd/unit_limits.h"

namespace orvex::systemd {

// What became of one request. `text` says why it was not done: the host
// command's own failure text, or that it was killed at the bound.
struct Outcome {
  enum class Kind { done, failed, timed_out };
  Kind kind = Kind::done;
  std::string text;

  bool done() const { return kind == Kind::done; }
  bool timed_out() const { return kind == Kind::timed_out; }
};

// An outcome with the answer it carries when done.
template <typename T>
struct Answer {
  Outcome outcome;
  T value{};
  bool done() const { return outcome.done(); }
};

// A unit's properties as `systemctl show` prints them, name to value.
using Properties = std::map<std::string, std::string, std::less<>>;

// The value of `name`, or empty when it was not printed.
std::string_view property(const Properties& properties, std::string_view name);

// `systemctl show` output: one block of NAME=value lines per unit, blocks
// apart by a blank line, in order. Lines without "=" are skipped; a value
// keeps every "=" after the first.
std::vector<Properties> parse_show(std::string_view output);

// `name` without a trailing ".service": the bare name every call here takes.
std::string_view bare_unit_name(std::string_view name);

// The service names, without ".service", in `systemctl list-units --plain
// --no-legend` output that begin with `prefix`, each once, in order.
std::vector<std::string> parse_unit_list(std::string_view output, std::string_view prefix);

// How a unit's program ended and what it wrote last, from the journal.
struct JournalTail {
  std::string how;                 // describe_exit's wording; empty when the journal has no record of the end
  std::vector<std::string> lines;  // the program's own messages, oldest first, every one read
};

// `journalctl -o export` output of the unit `unit` (a bare name) read into
// its tail: the program's messages (_SYSTEMD_UNIT) and systemd's record of
// its end (UNIT with EXIT_CODE).
JournalTail parse_journal_tail(std::string_view export_output, std::string_view unit);

// The rating that `systemd-analyze security` ends with ("Overall exposure
// level for <unit>.service: 4.0 OK"), as "4.0 OK"; nullopt when the output
// has none.
std::optional<std::string> parse_exposure(std::string_view output);

// A unit's state as systemd names it (ActiveState).
enum class ActiveState { active, reloading, inactive, failed, activating, deactivating, maintenance, unknown };

// systemd's word for it: "active", "failed", ...; "unknown" for a state this
// build does not know.
std::string_view to_string(ActiveState state);

// What systemd says of one unit, for the inspect tool: never its
// environment, its command line or its unit file.
struct UnitStatus {
  std::string name;  // bare
  // False for a unit systemd does not know (collected, or never started).
  bool known = false;
  ActiveState state = ActiveState::unknown;
  // The unit type's own state ("running", "dead") and how the unit last
  // ended ("success", "exit-code"), in systemd's words, to be shown as they
  // are.
  std::string sub_state;
  std::string result;
  pid_t main_pid = 0;     // 0 when it has no main process
  std::string main_exit;  // describe_exit's wording; empty when it has not ended
  // When it entered its state, as systemd writes a time ("Thu 2026-12-17
  // 07:00:00 UTC"), to be shown as it is; empty when unknown.
  std::string since;
  HeldLimits limits;
  // Held to the driver's confinement (confinement_properties), told by three
  // of its signs: no new privileges, no new namespaces, CAP_SYS_ADMIN the
  // only capability.
  bool confined = false;
};

// A file's type on the host, as stat(2) tells it after following links.
enum class FileType { regular, directory, character_device, block_device, fifo, socket, other };

// What a transient unit runs and how it is bounded; see systemd_run_argv.
struct UnitSpec {
  std::string unit;  // a bare name
  std::string environment_file_path;
  EnvEntries setenv;
  std::string program;
  std::vector<std::string> args;
  UnitLimits limits;
  bool confined = false;
};

// Safe to call from several threads at once, as its Host is.
class Units {
 public:
  // Host commands run through namespace entry into PID 1 when `use_nsenter`,
  // each killed (with its process group) once it has run for `bound`.
  Units(host::Host& host, bool use_nsenter, std::chrono::nanoseconds bound);

  std::chrono::nanoseconds bound() const { return bound_; }

  // The same units, every command of which is also over by `deadline`: it
  // runs under the smaller of the bound and what is left, and is not run at
  // all (timed out) once nothing is. For a call that has a time of its own.
  Units until(std::chrono::steady_clock::time_point deadline) const;

  // Creates and starts the transient unit (systemd-run).
  Outcome start(const UnitSpec& spec);
  // Stops the unit and waits for it to have stopped (systemctl stop).
  Outcome stop(std::string_view unit);
  // SIGKILL to every process of the unit.
  Outcome kill(std::string_view unit);
  // Unmounts `path` in the host's namespaces; `lazy` detaches it at once
  // (umount -l) however busy or dead it is.
  enum class Lazy { no, yes };
  Outcome unmount(std::string_view path, Lazy lazy);
  // Binds the mount at `from` onto `to` in the host's namespaces, where the
  // kubelet and the pods see it.
  Outcome bind(std::string_view from, std::string_view to);
  // The inspect tool's questions about the host, each its own command.
  // Whether a command runs in the host's namespaces at all ("true").
  Outcome reach_host();
  // PID 1's name (its comm), trimmed.
  Answer<std::string> init_name();
  // The type of the file at `path` on the host; a failed outcome when there
  // is none.
  Answer<FileType> file_type(std::string_view path);
  // Whether the host would run the file at `path` (test -x).
  Outcome executable(std::string_view path);
  // The host's mount table (proc(5) mountinfo), bytes as read: for
  // host::parse_mountinfo.
  Answer<std::string> host_mount_table();

  // The PID of the unit's main process: 0 once it has none, or for a unit
  // systemd does not know. A failed outcome for an answer that is no PID.
  Answer<pid_t> main_pid(std::string_view unit);
  // How the unit's main process ended, in describe_exit's wording; empty
  // while it runs, or when systemd no longer knows the unit.
  Answer<std::string> main_exit(std::string_view unit);
  // The last `entries` journal entries about the unit, read into a tail.
  Answer<JournalTail> journal_tail(std::string_view unit, int entries);

  // The services matching `pattern` in every state whose names begin with
  // `prefix`, without ".service".
  Answer<std::vector<std::string>> list(std::string_view pattern, std::string_view prefix);
  // The status of each of `units` (bare names) that systemd prints, keyed by
  // bare name; one systemctl show for all of them.
  Answer<std::map<std::string, UnitStatus>> status(const std::vector<std::string>& units);
  // The state of `unit` (a bare name).
  Answer<ActiveState> active_state(std::string_view unit);
  // systemd's version, as it names it ("252.38-1~deb12u1").
  Answer<std::string> version();
  // The last `lines` messages of the unit, without metadata, oldest first.
  Answer<std::vector<std::string>> messages(std::string_view unit, int lines);
  // systemd's rating of the unit's exposure (parse_exposure); empty when it
  // printed none.
  Answer<std::string> exposure(std::string_view unit);
  // The services whose names begin with `prefix` that the journal knows of,
  // bare, each once, in order: from systemd's messages about them (UNIT)
  // and from their own output (_SYSTEMD_UNIT), so also those systemd has
  // collected. Failed only when neither field could be read.
  Answer<std::vector<std::string>> journal_units(std::string_view prefix);

 private:
  host::CommandResult run(const std::vector<std::string>& argv, host::Capture capture);
  Outcome act(const std::vector<std::string>& argv);
  Answer<std::string> ask(const std::vector<std::string>& argv);
  Answer<std::string> ask_on_host(std::vector<std::string> argv);

  host::Host& host_;
  bool use_nsenter_;
  std::chrono::nanoseconds bound_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace orvex::systemd
