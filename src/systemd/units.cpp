/*
 * Turns requests about a mount program's unit into host commands and reads their output back into
 * typed answers. A Units holds the host, whether to enter PID 1's namespaces, a per-command bound
 * and an optional deadline. Each public call builds its argument vector, runs it through run
 * (which shortens the bound to the deadline), then uses act when only the outcome matters or ask
 * when the output is read. The free parsers (parse_show, parse_unit_list, parse_journal_tail,
 * parse_exposure) and status_of turn systemd's text into values, so callers never see that text.
 */
#include "systemd/units.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <utility>

#include "systemd/journal.h"
#include "util/utf8.h"

namespace orvex::systemd {
namespace {

// Splits on '\n' without keeping the newline, and a trailing newline adds no empty last line. A
// blank line in the middle becomes an empty view, which parse_show treats as the end of a block:
// "a\n\nb\n" gives "a", "", "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

// A Finished result maps to the default Outcome (done, no text); only Failed and TimedOut carry
// their text onward.
Outcome outcome_of(const host::CommandResult& result) {
  if (const auto* failed = std::get_if<host::Failed>(&result)) return {Outcome::Kind::failed, failed->text};
  if (const auto* timed_out = std::get_if<host::TimedOut>(&result)) return {Outcome::Kind::timed_out, timed_out->text};
  return {};
}

// The value is value-initialized, so a caller that reads it on a failed answer gets an empty
// string, an empty container or zero.
template <typename T>
Answer<T> not_done(Outcome outcome) {
  return Answer<T>{std::move(outcome), T{}};
}

// The properties `status` asks for: the state, how the main process ended,
// each bound as systemctl show reports it, then the signs of confinement.
// Never Environment, EnvironmentFiles, ExecStart or anything else.
std::string status_properties() {
  std::string properties =
      "Id,LoadState,ActiveState,SubState,Result,MainPID,ExecMainCode,ExecMainStatus,StateChangeTimestamp";
  // One property per row of bounds, so a row added to the table is asked for here and read in
  // status_of with no other change in this file.
  for (const Bound& bound : bounds) properties += "," + std::string(bound.shown_property);
  return properties + ",NoNewPrivileges,RestrictNamespaces,CapabilityBoundingSet";
}

// Shared by active_state_of and to_string, so each word and its state map both ways;
// ActiveState::unknown has no entry and falls back on both sides.
constexpr std::array<std::pair<ActiveState, std::string_view>, 7> active_state_words = {{
    {ActiveState::active, "active"},
    {ActiveState::reloading, "reloading"},
    {ActiveState::inactive, "inactive"},
    {ActiveState::failed, "failed"},
    {ActiveState::activating, "activating"},
    {ActiveState::deactivating, "deactivating"},
    {ActiveState::maintenance, "maintenance"},
}};

ActiveState active_state_of(std::string_view word) {
  for (const auto& [state, name] : active_state_words) {
    if (name == word) return state;
  }
  return ActiveState::unknown;
}

// A PID as systemctl show prints it; nullopt for anything else.
std::optional<pid_t> pid_of(std::string_view text) {
  pid_t pid = -1;
  const auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // A sign, a space or any trailing text leaves end short of the text's end and gives nullopt, as
  // does "-1" through pid < 0. "0", which systemctl prints for no main process, is accepted.
  if (text.empty() || code != std::errc() || end != text.data() + text.size() || pid < 0) return std::nullopt;
  return pid;
}

UnitStatus status_of(const Properties& shown) {
  UnitStatus status;
  status.name = std::string(bare_unit_name(property(shown, "Id")));
  const std::string_view active = property(shown, "ActiveState");
  status.state = active_state_of(active);
  // Unknown when ActiveState was not printed, or when systemd pairs LoadState not-found with
  // inactive for the unit.
  status.known = !active.empty() && !(property(shown, "LoadState") == "not-found" && status.state == ActiveState::inactive);
  status.sub_state = property(shown, "SubState");
  status.result = property(shown, "Result");
  // A MainPID that is not a PID reads as 0, the same as having no main process.
  status.main_pid = pid_of(property(shown, "MainPID")).value_or(0);
  status.main_exit = describe_exit(property(shown, "ExecMainCode"), property(shown, "ExecMainStatus"));
  status.since = property(shown, "StateChangeTimestamp");
  // Each row reads its own shown_property; an absent one gives an empty view, which read_held
  // leaves as unread.
  for (std::size_t i = 0; i < bounds.size(); ++i) status.limits[i] = read_held(bounds[i], property(shown, bounds[i].shown_property));
  // All three signs must hold, and the bounding set must be exactly "cap_sys_admin", so any
  // further capability makes the unit unconfined.
  status.confined = property(shown, "NoNewPrivileges") == "yes" && property(shown, "RestrictNamespaces") == "yes" &&
                    property(shown, "CapabilityBoundingSet") == "cap_sys_admin";
  return status;
}

// The type bits of a mode as stat's %f prints it: in hexadecimal, whatever
// the host's language (%F's words are translated).
std::optional<FileType> file_type_of(std::string_view printed) {
  unsigned int mode = 0;
  const std::string_view text = utf8::trim(printed);
  // Read in base 16 after trimming the trailing newline. For a 0644 regular file stat prints
  // "81a4": 0x81a4 & S_IFMT is 0x8000, which is S_IFREG.
  const auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), mode, 16);
  if (text.empty() || code != std::errc() || end != text.data() + text.size()) return std::nullopt;
  switch (mode & S_IFMT) {
    case S_IFREG:
      return FileType::regular;
    case S_IFDIR:
      return FileType::directory;
    case S_IFCHR:
      return FileType::character_device;
    case S_IFBLK:
      return FileType::block_device;
    case S_IFIFO:
      return FileType::fifo;
    case S_IFSOCK:
      return FileType::socket;
    default:
      return FileType::other;
  }
}

}  // namespace

std::string_view bare_unit_name(std::string_view name) {
  constexpr std::string_view suffix = ".service";
  // Only ".service" is stripped: "a.slice" comes back unchanged.
  return name.ends_with(suffix) ? name.substr(0, name.size() - suffix.size()) : name;
}

std::string_view to_string(ActiveState state) {
  for (const auto& [known, name] : active_state_words) {
    if (known == state) return name;
  }
  return "unknown";
}

std::string_view property(const Properties& properties, std::string_view name) {
  const auto it = properties.find(name);
  // A missing name and a value printed empty both give an empty view.
  return it == properties.end() ? std::string_view() : std::string_view(it->second);
}

std::vector<Properties> parse_show(std::string_view output) {
  std::vector<Properties> blocks;
  Properties current;
  // Empty blocks are skipped, so leading or repeated blank lines add nothing. current is reset
  // after the move so the next block starts from an empty map.
  const auto flush = [&] {
    if (!current.empty()) blocks.push_back(std::move(current));
    current = Properties{};
  };
  for (const std::string_view line : lines_of(output)) {
    if (line.empty()) {
      flush();
      continue;
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // The key is the text before the first '=': "A=b=c" gives A with "b=c". A name repeated in a
    // block keeps its last value.
    current.insert_or_assign(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  flush();
  return blocks;
}

std::vector<std::string> parse_unit_list(std::string_view output, std::string_view prefix) {
  std::vector<std::string> units;
  for (const std::string_view line : lines_of(output)) {
    // The unit is the first word, after the state marker ("●", "×", "*")
    // that some versions print even with --plain.
    std::string_view rest = line;
    while (!rest.empty()) {
      const std::size_t end = rest.find(' ');
      const std::string_view word = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      // Skips the empty words left by repeated spaces, a lone "*", and any word whose first byte
      // is not ASCII (the UTF-8 markers).
      if (word.empty() || word == "*" || static_cast<unsigned char>(word.front()) >= 0x80) continue;
      if (word.starts_with(prefix) && word.ends_with(".service")) {
        const std::string name(bare_unit_name(word));
        // A linear search that keeps each name once, in first-seen order.
        if (std::find(units.begin(), units.end(), name) == units.end()) units.push_back(name);
      }
      // Only the first real word of a line is tested, whether it matches or not.
      break;
    }
  }
  return units;
}

JournalTail parse_journal_tail(std::string_view export_output, std::string_view unit) {
  JournalTail tail;
  const std::string service = std::string(unit) + ".service";
  for (const auto& entry : parse_export(export_output)) {
    const auto field = [&entry](std::string_view name) {
      const auto it = entry.find(name);
      return it == entry.end() ? std::string_view() : std::string_view(it->second);
    };
    // The program's own lines carry _SYSTEMD_UNIT. systemd's record of the end carries UNIT and
    // EXIT_CODE; when there are several, the last one read sets how.
    if (field("_SYSTEMD_UNIT") == service) {
      tail.lines.emplace_back(field("MESSAGE"));
    } else if (field("UNIT") == service && !field("EXIT_CODE").empty()) {
      tail.how = describe_exit(field("EXIT_CODE"), field("EXIT_STATUS"));
    }
  }
  return tail;
}

std::optional<std::string> parse_exposure(std::string_view output) {
  constexpr std::string_view marker = "Overall exposure level for ";
  // rfind, so when the marker appears more than once the last line is used.
  const std::size_t at = output.rfind(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view line = output.substr(at + marker.size());
  line = line.substr(0, line.find('\n'));
  const std::size_t colon = line.rfind(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  // The level and its word; systemd may follow them with an emoji.
  std::string_view rest = line.substr(colon + 2);
  std::string rating;
  // At most two words, each of printable ASCII only; an emoji's bytes fail the test and end the
  // loop. "4.0 OK 🙂" gives "4.0 OK".
  for (int word = 0; word < 2 && !rest.empty(); ++word) {
    const std::size_t end = rest.find(' ');
    const std::string_view token = rest.substr(0, end);
    if (token.empty() || std::any_of(token.begin(), token.end(), [](char c) { return c < 0x21 || c > 0x7E; })) break;
    rating += (word ? " " : "") + std::string(token);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  // A rating must start with a digit, so text after ": " that is not a level gives nullopt.
  if (rating.empty() || !(rating.front() >= '0' && rating.front() <= '9')) return std::nullopt;
  return rating;
}

Units::Units(host::Host& host, bool use_nsenter, std::chrono::nanoseconds bound)
    : host_(host), use_nsenter_(use_nsenter), bound_(bound) {}

Units Units::until(std::chrono::steady_clock::time_point deadline) const {
  Units bounded = *this;
  // Keeps the earlier of the held and the new deadline, so nested calls can only shorten the time.
  if (!bounded.deadline_ || deadline < *bounded.deadline_) bounded.deadline_ = deadline;
  return bounded;
}

host::CommandResult Units::run(const std::vector<std::string>& argv, host::Capture capture) {
  std::chrono::nanoseconds bound = bound_;
  // With a 10 s bound and 3 s left, the command runs for at most 3 s. With nothing left it is not
  // run, and argv must not be empty for the message.
  if (deadline_) {
    const auto left = *deadline_ - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) {
      return host::TimedOut{argv.front() + " was not run: the call's time had run out"};
    }
    bound = std::min(bound, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
  }
  return host_.run(argv, bound, capture);
}

Outcome Units::act(const std::vector<std::string>& argv) { return outcome_of(run(argv, host::Capture::nothing)); }

Answer<std::string> Units::ask(const std::vector<std::string>& argv) {
  host::CommandResult result = run(argv, host::Capture::output);
  // Only a Finished result carries output; Failed and TimedOut become a not-done answer with an
  // empty string.
  if (auto* finished = std::get_if<host::Finished>(&result)) return {{}, std::move(finished->output)};
  return not_done<std::string>(outcome_of(result));
}

Outcome Units::start(const UnitSpec& spec) {
  // The systemd-run line is wrapped by host_argv here, while the other commands' builders take
  // use_nsenter_ themselves.
  return act(host_argv(use_nsenter_, systemd_run_argv(spec.unit, spec.environment_file_path, spec.setenv,
                                                      spec.program, spec.args, spec.limits, spec.confined)));
}

Outcome Units::stop(std::string_view unit) { return act(systemctl_stop_argv(use_nsenter_, unit)); }

Outcome Units::kill(std::string_view unit) { return act(systemctl_kill_argv(use_nsenter_, unit)); }

Outcome Units::unmount(std::string_view path, Lazy lazy) {
  return act(umount_argv(use_nsenter_, path, lazy == Lazy::yes));
}

Outcome Units::bind(std::string_view from, std::string_view to) {
  return act(mount_bind_argv(use_nsenter_, from, to));
}

Answer<std::string> Units::ask_on_host(std::vector<std::string> argv) {
  return ask(host_argv(use_nsenter_, std::move(argv)));
}

Outcome Units::reach_host() { return act(host_argv(use_nsenter_, {"true"})); }

Answer<std::string> Units::init_name() {
  Answer<std::string> comm = ask_on_host({"cat", "/proc/1/comm"});
  if (!comm.done()) return comm;
  const std::string_view text = comm.value;
  // Only the first line, trimmed; a comm with no newline is used whole.
  return {{}, std::string(utf8::trim(text.substr(0, text.find('\n'))))};
}

Answer<FileType> Units::file_type(std::string_view path) {
  const Answer<std::string> printed = ask_on_host({"stat", "-L", "-c", "%f", "--", std::string(path)});
  if (!printed.done()) return not_done<FileType>(printed.outcome);
  const auto type = file_type_of(printed.value);
  // stat ran but printed no hexadecimal mode: reported as failed, since no type can be given.
  if (!type) return not_done<FileType>({Outcome::Kind::failed, "unexpected answer from stat"});
  return {{}, *type};
}

Outcome Units::executable(std::string_view path) {
  return act(host_argv(use_nsenter_, {"test", "-x", std::string(path)}));
}

Answer<std::string> Units::host_mount_table() { return ask_on_host({"cat", "/proc/self/mountinfo"}); }

Answer<pid_t> Units::main_pid(std::string_view unit) {
  const Answer<std::string> shown = ask(systemctl_main_pid_argv(use_nsenter_, unit));
  if (!shown.done()) return not_done<pid_t>(shown.outcome);
  // Trimming removes the newline first, because pid_of rejects any trailing text.
  const auto pid = pid_of(utf8::trim(shown.value));
  if (!pid) return not_done<pid_t>({Outcome::Kind::failed, "unexpected answer"});
  return {{}, *pid};
}

Answer<std::string> Units::main_exit(std::string_view unit) {
  const Answer<std::string> shown = ask(systemctl_main_exit_argv(use_nsenter_, unit));
  if (!shown.done()) return shown;
  const std::vector<Properties> blocks = parse_show(shown.value);
  // No block read gives the default Answer: done, with an empty string.
  if (blocks.empty()) return {};
  return {{}, describe_exit(systemd::property(blocks.front(), "ExecMainCode"), systemd::property(blocks.front(), "ExecMainStatus"))};
}

Answer<JournalTail> Units::journal_tail(std::string_view unit, int entries) {
  const Answer<std::string> exported = ask(journalctl_unit_export_argv(use_nsenter_, unit, entries));
  if (!exported.done()) return not_done<JournalTail>(exported.outcome);
  return {{}, parse_journal_tail(exported.value, unit)};
}

Answer<std::vector<std::string>> Units::list(std::string_view pattern, std::string_view prefix) {
  const Answer<std::string> listed = ask(systemctl_list_units_argv(use_nsenter_, pattern));
  if (!listed.done()) return not_done<std::vector<std::string>>(listed.outcome);
  return {{}, parse_unit_list(listed.value, prefix)};
}

Answer<std::map<std::string, UnitStatus>> Units::status(const std::vector<std::string>& units) {
  // No units: done with an empty map, and no command is run.
  if (units.empty()) return {};
  const Answer<std::string> shown = ask(systemctl_show_argv(use_nsenter_, status_properties(), units));
  if (!shown.done()) return not_done<std::map<std::string, UnitStatus>>(shown.outcome);
  std::map<std::string, UnitStatus> by_name;
  for (const auto& block : parse_show(shown.value)) {
    UnitStatus status = status_of(block);
    // Blocks without an Id are dropped; a repeated name keeps its last block.
    if (!status.name.empty()) by_name[status.name] = std::move(status);
  }
  return {{}, std::move(by_name)};
}

Answer<ActiveState> Units::active_state(std::string_view unit) {
  const Answer<std::string> shown =
      ask(systemctl_show_value_argv(use_nsenter_, "ActiveState", std::string(unit) + ".service"));
  if (!shown.done()) return not_done<ActiveState>(shown.outcome);
  return {{}, active_state_of(utf8::trim(shown.value))};
}

Answer<std::string> Units::version() {
  // An empty unit name asks for the manager's own Version property.
  Answer<std::string> shown = ask(systemctl_show_value_argv(use_nsenter_, "Version", ""));
  if (!shown.done()) return shown;
  const std::string_view text = shown.value;
  return {{}, std::string(utf8::trim(text.substr(0, text.find('\n'))))};
}

Answer<std::vector<std::string>> Units::messages(std::string_view unit, int lines) {
  const Answer<std::string> read = ask(journalctl_unit_argv(use_nsenter_, unit, lines));
  if (!read.done()) return not_done<std::vector<std::string>>(read.outcome);
  std::vector<std::string> out;
  for (const std::string_view line : lines_of(read.value)) out.emplace_back(line);
  return {{}, std::move(out)};
}

Answer<std::string> Units::exposure(std::string_view unit) {
  const Answer<std::string> rated = ask(systemd_analyze_security_argv(use_nsenter_, unit));
  if (!rated.done()) return rated;
  return {{}, parse_exposure(rated.value).value_or("")};
}

Answer<std::vector<std::string>> Units::journal_units(std::string_view prefix) {
  std::vector<std::string> units;
  Outcome failure;
  int read = 0;
  // Each field is read by its own command. failure keeps the last failed outcome, and read counts
  // the fields that were read.
  for (const char* field : {"UNIT", "_SYSTEMD_UNIT"}) {
    const Answer<std::string> values = ask(journalctl_field_argv(use_nsenter_, field));
    if (!values.done()) {
      failure = values.outcome;
      continue;
    }
    ++read;
    for (const std::string_view line : lines_of(values.value)) {
      if (!line.starts_with(prefix) || !line.ends_with(".service")) continue;
      const std::string name(bare_unit_name(line));
      if (std::find(units.begin(), units.end(), name) == units.end()) units.push_back(name);
    }
  }
  // Failed only when neither field was read; with one read, its names are returned as done.
  if (read == 0) return not_done<std::vector<std::string>>(failure);
  return {{}, std::move(units)};
}

}  // namespace orvex::systemd
