/*
 * Turns what the status, why and checks commands gathered into aligned terminal text or one-line
 * JSON documents. Text output builds a grid of cells and a parallel grid of ANSI colour codes,
 * indexed by the same row and column, and hands both to table(), which sizes columns by columns()
 * of the widest cell. Every host value passes through printable() before it becomes a cell and
 * through json_string() before it enters JSON. JSON is built by concatenation: each element is
 * preceded by a comma except the first. Colour appears only when the caller passes color as true;
 * the JSON functions never add it.
 */
#include "diagnose/render.h"

#include <algorithm>

#include "diagnose/text.h"

namespace orvex::diagnose {
namespace {

// Raw SGR escapes; a coloured cell always ends in reset, so colour never reaches the padding or
// the next cell.
constexpr const char* red = "\033[31m";
constexpr const char* green = "\033[32m";
constexpr const char* yellow = "\033[33m";
constexpr const char* bold = "\033[1m";
constexpr const char* reset = "\033[0m";

// An empty value shows as "-" so no cell is blank; anything else is escaped by printable().
std::string or_dash(const std::string& value) { return value.empty() ? "-" : printable(value); }

// An absent value becomes JSON null. Callers map an empty `since` to nullopt first, so an empty
// string also reads as null.
std::string json_or_null(const std::optional<std::string>& value) {
  return value ? json_string(*value) : std::string("null");
}

std::string json_list(const std::vector<std::string>& values) {
  std::string out = "[";
  // A comma goes before every element but the first: {"a","b"} gives ["a","b"], and an empty
  // vector gives [].
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + json_string(values[i]);
  return out + "]";
}

std::string joined(const std::vector<std::string>& values, const char* separator) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? separator : "") + values[i];
  return out;
}

// One map serves both mount states and unit states: live or active is green, stale or failed is
// red, and any other string is yellow.
const char* state_color(std::string_view state) {
  if (state == "live" || state == "active") return green;
  if (state == "stale" || state == "failed") return red;
  return yellow;
}

// With `on` false the text passes through untouched, so callers can paint unconditionally.
std::string paint(const std::string& text, const char* color, bool on) { return on ? color + text + reset : text; }

// The unit's bounds as systemd holds them, keyed by each row's name: an
// amount as a number (bytes, tasks, or microseconds of CPU time per second,
// which the key says), "infinity", the slice's name, or null when unread.
std::string limits_json(const systemd::HeldLimits& limits) {
  std::string out;
  // limits[i] is read as the value of bounds[i]; the two are walked by one index, so they must
  // have the same order and length.
  for (std::size_t i = 0; i < systemd::bounds.size(); ++i) {
    const systemd::Bound& bound = systemd::bounds[i];
    const systemd::Held& held = limits[i];
    const std::string key =
        std::string(bound.name) + (bound.shown == systemd::Shown::time_per_second ? "_usec_per_sec" : "");
    std::string value = "null";
    switch (held.kind) {
      case systemd::Held::Kind::unread:
        break;
      case systemd::Held::Kind::unlimited:
        value = json_string("infinity");
        break;
      case systemd::Held::Kind::amount:
        value = std::to_string(held.amount);
        break;
      case systemd::Held::Kind::name:
        value = json_string(held.name);
        break;
    }
    // The first pair opens the object with "{", and each later pair starts with ",".
    out += (out.empty() ? "{" : ",") + json_string(key) + ":" + value;
  }
  return out + "}";
}

// The slice that holds the unit, "-" when unread.
std::string slice_text(const systemd::HeldLimits& limits) {
  // The slice row is found through index_of on the slice member rather than by a fixed position in
  // bounds.
  const systemd::Held& slice = limits[systemd::index_of(&systemd::UnitLimits::slice)];
  return slice.kind == systemd::Held::Kind::name ? printable(slice.name) : "-";
}

// A target as `status` and `why` show one of a shared mount's: its pod and
// volume when the kubelet put it there.
std::string target_text(const std::string& target) {
  // When kubelet_target recognises the path, its pod UID and volume replace the long path;
  // otherwise the path itself is escaped.
  const auto pod = kubelet_target(target);
  return pod ? "pod " + printable(pod->pod_uid) + ", volume " + printable(pod->volume) : printable(target);
}

std::string targets_json(const std::vector<std::string>& targets) {
  std::string out = "[";
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto pod = kubelet_target(targets[i]);
    // Each target becomes an object, and pod_uid and volume are null for a path that is not a
    // kubelet one.
    out += std::string(i ? "," : "") + "{\"target\":" + json_string(targets[i]) + "," +
           "\"pod_uid\":" + json_or_null(pod ? std::optional(pod->pod_uid) : std::nullopt) +
           ",\"volume\":" + json_or_null(pod ? std::optional(pod->volume) : std::nullopt) + "}";
  }
  return out + "]";
}

// Two key-value pairs without braces, spliced into an enclosing object by status_json and
// why_json.
std::string pod_json(const std::optional<KubeletTarget>& pod) {
  return "\"pod_uid\":" + json_or_null(pod ? std::optional(pod->pod_uid) : std::nullopt) +
         ",\"volume\":" + json_or_null(pod ? std::optional(pod->volume) : std::nullopt);
}

}  // namespace

// Two passes. The first takes, for each column index, the widest cell of any row; rows may differ
// in length, so widths grows to the longest row. The second pads every cell except a row's last to
// its column's width plus 2. Example: width 5 and cell "ab" give 5 - 2 + 2 = 5 spaces. The colour
// wraps only the cell, before the padding, so escape bytes never count toward a width.
std::string table(const std::vector<std::vector<std::string>>& rows,
                  const std::vector<std::vector<std::string>>& colors) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], columns(row[c]));
  }
  std::string out;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::string line;
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      const std::string& cell = rows[r][c];
      const bool last = c + 1 == rows[r].size();
      // widths[c] is at least columns(cell) after the first pass, so the subtraction cannot wrap.
      const std::string padding = last ? "" : std::string(widths[c] - columns(cell) + 2, ' ');
      // A missing colour row, a shorter colour row or an empty colour string leaves the cell
      // plain.
      const std::string* color = r < colors.size() && c < colors[r].size() ? &colors[r][c] : nullptr;
      line += color && !color->empty() ? *color + cell + reset + padding : cell + padding;
    }
    out += line + "\n";
  }
  return out;
}

std::string status_text(const std::vector<StatusRow>& rows, bool color) {
  // With no rows there is neither a header nor a count, only this sentence.
  if (rows.empty()) return "No Orvex mounts or units on this node.\n";
  std::vector<std::vector<std::string>> cells = {
      {"MOUNT", "UNIT-STATE", "SINCE", "POD-UID", "VOLUME", "FLAGS", "TARGET"}};
  // The header colour row has seven entries, one for each heading.
  std::vector<std::vector<std::string>> colors = {std::vector<std::string>(7, color ? bold : "")};
  // Counts entries with at least one flag; the continuation lines for shared targets are not
  // entries.
  std::size_t flagged = 0;
  for (const StatusRow& row : rows) {
    const std::string mount(to_string(row.mount));
    // A kubelet target path (100 and more columns) and the unit name made
    // from it (as many again) say nothing that POD-UID and VOLUME do not:
    // `why` shows both. The one long cell left stands last.
    std::string where;
    // A shared mount's directory says less than its unit's name; its targets
    // follow on lines of their own.
    if (!row.shared_targets.empty()) {
      where = "unit " + printable(row.unit);
    } else if (row.target && row.pod) {
      where = "(kubelet's path)";
    } else if (row.target) {
      where = printable(*row.target);
    } else {
      where = "unit " + printable(row.unit);
    }
    // Seven cells in heading order; several flags are joined with commas, e.g. "a,b".
    cells.push_back({mount, printable(row.unit_state), or_dash(row.since), row.pod ? printable(row.pod->pod_uid) : "-",
                     row.pod ? printable(row.pod->volume) : "-", row.flags.empty() ? "-" : joined(row.flags, ","),
                     std::move(where)});
    flagged += row.flags.empty() ? 0 : 1;
    if (color) {
      // Six colour entries, so the TARGET column stays plain. The mount cell is coloured by its
      // own state string unless it is not mounted.
      colors.push_back({row.mount == MountState::not_mounted ? "" : state_color(mount), state_color(row.unit_state), "",
                        "", "", row.flags.empty() ? "" : red});
    } else {
      // An empty colour row keeps colors aligned with cells, because table() pairs them by row
      // index.
      colors.emplace_back();
    }
    // A shared mount's targets, one line each below its own.
    for (const std::string& target : row.shared_targets) {
      const auto pod = kubelet_target(target);
      // A continuation row leaves MOUNT, UNIT-STATE, SINCE and FLAGS blank and fills only the pod,
      // volume and target.
      cells.push_back({"", "", "", pod ? printable(pod->pod_uid) : "-", pod ? printable(pod->volume) : "-", "",
                       pod ? "(kubelet's path)" : printable(target)});
      colors.emplace_back();
    }
  }
  std::string out = table(cells, colors);
  // The count comes from rows, not from cells: 3 rows, one of them flagged, end with "3 entries, 1
  // flagged."
  out += "\n" + std::to_string(rows.size()) + (rows.size() == 1 ? " entry" : " entries") + ", " +
         std::to_string(flagged) + " flagged.";
  if (flagged > 0) out += " Run `orvex-csi-inspect why <POD-UID | TARGET | unit>` on a flagged entry.";
  return out + "\n";
}

std::string status_json(const std::vector<StatusRow>& rows) {
  std::string out = "{\"entries\":[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const StatusRow& row = rows[i];
    // An empty `since` becomes null rather than "".
    out += std::string(i ? "," : "") + "{\"unit\":" + json_string(row.unit) +
           ",\"target\":" + json_or_null(row.target) + "," + pod_json(row.pod) +
           ",\"mount\":" + json_string(to_string(row.mount)) + ",\"unit_state\":" + json_string(row.unit_state) +
           ",\"since\":" + json_or_null(row.since.empty() ? std::nullopt : std::optional(row.since)) +
           ",\"flags\":" + json_list(row.flags);
    // shared_targets appears only when the list is not empty; a reader must treat a missing key as
    // none.
    if (!row.shared_targets.empty()) out += ",\"shared_targets\":" + targets_json(row.shared_targets);
    out += "}";
  }
  return out + "]}\n";
}

std::string why_text(const std::string& argument, const std::vector<WhyUnit>& units, bool color) {
  // With no units the answer is a single line, with no per-unit blocks.
  if (units.empty()) return "Nothing on this node knows " + printable(argument) + ": no mount, no unit, no journal.\n";
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const WhyUnit& why = units[i];
    // A blank line separates one unit's block from the next.
    if (i) out += "\n";
    std::vector<std::vector<std::string>> cells = {
        {"Unit:", printable(why.unit) + ".service"},
        {"Target:", why.target ? printable(*why.target) : "unknown (not in the mount table)"},
    };
    if (why.pod) cells.push_back({"Pod:", printable(why.pod->pod_uid) + ", volume " + printable(why.pod->volume)});
    for (std::size_t t = 0; t < why.shared_with.size(); ++t) {
      // Only the first shared target carries the label; the rest sit below it in the value column.
      cells.push_back({t == 0 ? "Shared with:" : "", target_text(why.shared_with[t])});
    }
    cells.push_back({"Mount:", std::string(to_string(why.mount))});
    std::string state = printable(why.state);
    if (why.info) {
      // Reads as the state's name, its sub-state in parentheses and, when systemd reported it, "
      // since" with the time.
      state = std::string(systemd::to_string(why.info->state)) + " (" + printable(why.info->sub_state) + ")";
      if (!why.info->since.empty()) state += " since " + printable(why.info->since);
    } else {
      state = "gone: systemd does not know the unit (stopped and collected, or never started)";
    }
    cells.push_back({"Unit state:", state});
    if (why.info) {
      cells.push_back({"Result:", or_dash(why.info->result)});
      cells.push_back({"Main process:", printable(main_process(*why.info))});
      // unit_bounds gives the unit's set limits; an empty list reads "none", and the others are
      // joined with spaces before escaping.
      const std::vector<std::string> bounds = unit_bounds(*why.info);
      cells.push_back({"Limits:", bounds.empty() ? "none" : printable(joined(bounds, " "))});
      cells.push_back({"Slice:", slice_text(why.info->limits)});
      std::string confinement = why.info->confined ? "yes" : "no";
      // With a rating the exposure value is shown; without one, exposure_note says why it is
      // missing.
      confinement += why.exposure ? ", exposure " + printable(*why.exposure) + " (systemd-analyze security)"
                                  : " (exposure not rated: " + printable(why.exposure_note) + ")";
      cells.push_back({"Confinement:", std::move(confinement)});
    }
    // One label width for every unit, whichever rows it has.
    constexpr std::size_t label_width = 15;
    for (const auto& cell : cells) {
      const std::string padding(label_width - cell[0].size(), ' ');
      // Only the label is painted, and the padding follows the paint, so escapes do not shift the
      // value column.
      out += paint(cell[0], bold, color) + padding + cell[1] + "\n";
    }
    // The lines case prints a bold heading naming journal_line_count and then each entry indented
    // two spaces; every other case prints the note on one line.
    if (why.journal == Journal::lines) {
      out += paint("Journal (last " + std::to_string(journal_line_count) +
                       " entries, from the mount program and systemd):",
                   bold, color) +
             "\n";
      for (const auto& line : why.journal_lines) out += "  " + printable(line) + "\n";
    } else {
      out += paint("Journal:", bold, color) + " " + printable(why.journal_note) + "\n";
    }
  }
  return out;
}

std::string why_json(const std::string& argument, const std::vector<WhyUnit>& units) {
  // subject echoes the argument; with no units the result is "units":[] and not the sentence that
  // why_text prints.
  std::string out = "{\"subject\":" + json_string(argument) + ",\"units\":[";
  for (std::size_t i = 0; i < units.size(); ++i) {
    const WhyUnit& why = units[i];
    out += std::string(i ? "," : "") + "{\"unit\":" + json_string(why.unit) +
           ",\"target\":" + json_or_null(why.target) + "," + pod_json(why.pod) +
           ",\"mount\":" + json_string(to_string(why.mount)) + ",\"unit_state\":" + json_string(why.state);
    if (!why.shared_with.empty()) out += ",\"shared_with\":" + targets_json(why.shared_with);
    if (why.info) {
      out += ",\"sub_state\":" + json_string(why.info->sub_state) + ",\"result\":" + json_string(why.info->result) +
             ",\"main_exit\":" + json_string(why.info->main_exit) + ",\"main_pid\":" +
             (why.info->main_pid == 0 ? std::string("null") : std::to_string(why.info->main_pid)) +
             ",\"since\":" + json_or_null(why.info->since.empty() ? std::nullopt : std::optional(why.info->since)) +
             ",\"limits\":" + limits_json(why.info->limits) +
             ",\"confined\":" + (why.info->confined ? "true" : "false") +
             ",\"exposure\":" + json_or_null(why.exposure);
      if (!why.exposure_note.empty()) out += ",\"exposure_note\":" + json_string(why.exposure_note);
    }
    // Any journal value other than lines or empty maps to "unavailable".
    const char* journal = why.journal == Journal::lines   ? "lines"
                          : why.journal == Journal::empty ? "empty"
                                                          : "unavailable";
    // journal_lines is always present, as [] when there are none.
    out += ",\"journal\":" + json_string(journal) + ",\"journal_lines\":" + json_list(why.journal_lines);
    if (!why.journal_note.empty()) out += ",\"journal_note\":" + json_string(why.journal_note);
    out += "}";
  }
  return out + "]}\n";
}

std::string checks_text(const std::vector<Check>& checks, bool color) {
  std::vector<std::vector<std::string>> cells;
  std::vector<std::vector<std::string>> colors;
  bool all = true;
  for (const Check& check : checks) {
    // skipped wins over passed: a skipped check reads SKIP whatever its passed flag.
    const std::string verdict = check.skipped ? "SKIP" : check.passed ? "PASS" : "FAIL";
    cells.push_back({verdict, check.name, printable(check.detail)});
    // A single colour entry, so only the verdict column is coloured.
    colors.push_back({color ? (check.skipped ? yellow : check.passed ? green : red) : ""});
    // Any check whose passed is false, a skipped one included, gets a fix line below it and makes
    // the node unfit.
    if (!check.passed) {
      cells.push_back({"", "", "fix: " + printable(check.fix)});
      colors.emplace_back();
    }
    all = all && check.passed;
  }
  // With no checks, all stays true and the node is reported fit.
  return table(cells, colors) +
         (all ? "\nThe node is fit for the driver.\n" : "\nThe node is not fit for the driver.\n");
}

std::string checks_json(const std::vector<Check>& checks) {
  std::string out = "{\"checks\":[";
  bool all = true;
  for (std::size_t i = 0; i < checks.size(); ++i) {
    const Check& check = checks[i];
    const char* verdict = check.skipped ? "skip" : check.passed ? "pass" : "fail";
    out += std::string(i ? "," : "") + "{\"name\":" + json_string(check.name) + ",\"verdict\":" + json_string(verdict) +
           ",\"detail\":" + json_string(check.detail) +
           ",\"fix\":" + json_or_null(check.passed ? std::nullopt : std::optional(check.fix)) + "}";
    all = all && check.passed;
  }
  // fit follows the same rule as the text verdict: true only when every check passed.
  return out + "],\"fit\":" + (all ? "true" : "false") + "}\n";
}

std::string error_json(const std::string& message) { return "{\"error\":" + json_string(message) + "}\n"; }

}  // namespace orvex::diagnose
