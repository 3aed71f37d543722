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
  // Runs `argv` in the host's namespaces: for checks that ask the host
  // something by exit status alone (the inspect tool's "true", "test -x").
  Outcome run_on_host(std::vector<std::string> argv);
  // As run_on_host, keeping what it wrote to standard output: for commands
  // that read the host (cat, stat), never one that may print a secret.
  Answer<std::string> output_on_host(std::vector<std::string> argv);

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
  // `properties` (comma-separated) of each of `units` (bare names), keyed
  // by name without ".service" (from the Id property).
  Answer<std::map<std::string, Properties>> show(const std::vector<std::string>& units, std::string_view properties);
  // One property of `unit` (a full name such as "x.service"), or of systemd
  // itself when `unit` is empty; its first line, trimmed.
  Answer<std::string> property(std::string_view name, std::string_view unit);
  // The last `lines` messages of the unit, without metadata, oldest first.
  Answer<std::vector<std::string>> messages(std::string_view unit, int lines);
  // systemd's rating of the unit's exposure (parse_exposure); empty when it
  // printed none.
  Answer<std::string> exposure(std::string_view unit);
  // Every value that journal field `field` has taken.
  Answer<std::vector<std::string>> field_values(std::string_view field);

 private:
  host::CommandResult run(const std::vector<std::string>& argv, host::Capture capture);
  Outcome act(const std::vector<std::string>& argv);
  Answer<std::string> ask(const std::vector<std::string>& argv);

  host::Host& host_;
  bool use_nsenter_;
  std::chrono::nanoseconds bound_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace orvex::systemd
