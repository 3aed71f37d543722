/*
 * Turns a filter string into a minimum level for each target, builds one spdlog logger per target
 * on a shared sink, and writes records as a message followed by name=value fields. setup_stdout,
 * setup_from_environment or TEST_setup_sink must run first, because install fills the loggers
 * array. Until then enabled returns false for every target, so write drops every record.
 * parse_filter and is_filter both go through parse_directives, so they accept exactly the same
 * text, and filter_patterns states that grammar as patterns.
 */
#include "log/log.h"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include <array>
#include <cstdlib>
#include <optional>

#include "util/quoted.h"
#include "util/utf8.h"

namespace orvex::log {
namespace {

// Indexed by the numeric value of Target (driver, node, mounter), so this order must match the
// enum. The same index picks the logger in install and the Filter member in level_of.
constexpr std::array<std::string_view, 3> target_names = {"orvex_csi_driver", "orvex_csi_driver::node",
                                                          "orvex_csi_driver::mounter"};

// Written once by setup, before any other thread exists; read-only after.
std::array<std::shared_ptr<spdlog::logger>, 3> loggers;

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::trace:
      return spdlog::level::trace;
    case Level::debug:
      return spdlog::level::debug;
    case Level::info:
      return spdlog::level::info;
    case Level::warn:
      return spdlog::level::warn;
    case Level::error:
      return spdlog::level::err;
    case Level::off:
      return spdlog::level::off;
  }
  // Reached only for a value outside the enum's named members, which then logs nothing.
  return spdlog::level::off;
}

// Also feeds filter_patterns, so a name added here changes both what parse_level accepts and the
// published grammar.
constexpr std::pair<std::string_view, Level> level_names[] = {
    {"trace", Level::trace}, {"debug", Level::debug}, {"info", Level::info},
    {"warn", Level::warn},   {"error", Level::error}, {"off", Level::off}};

// A level's name in any case.
std::optional<Level> parse_level(std::string_view text) {
  // Lowers ASCII letters only and passes other bytes through, so "INFO" and "Info" match but
  // non-ASCII text never does.
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [name, level] : level_names) {
    if (lower == name) return level;
  }
  return std::nullopt;
}

// Right-aligned upper-case level in five columns, inside the colour range.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  // Every level fills exactly five columns so that messages line up. Any level past warn,
  // including critical, prints as ERROR.
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view text;
    switch (msg.level) {
      case spdlog::level::trace:
        text = "TRACE";
        break;
      case spdlog::level::debug:
        text = "DEBUG";
        break;
      case spdlog::level::info:
        text = " INFO";
        break;
      case spdlog::level::warn:
        text = " WARN";
        break;
      default:
        text = "ERROR";
        break;
    }
    dest.append(text.data(), text.data() + text.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// Any index above 1 maps to mounter; callers pass only indices below target_names.size().
Level& level_of(Filter& filter, std::size_t index) {
  return index == 0 ? filter.driver : index == 1 ? filter.node : filter.mounter;
}

}  // namespace

std::string_view target_name(Target target) { return target_names[static_cast<std::size_t>(target)]; }

namespace {

// The directives as written; nullopt when one is invalid.
std::optional<Filter> parse_directives(std::string_view rest) {
  std::optional<Level> global;
  // For each target, the level of the longest matching target directive.
  std::array<std::optional<std::pair<std::size_t, Level>>, 3> specific;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view entry = rest.substr(0, comma);
    // Empty entries, as in "info,,debug" or a trailing comma, are skipped. An empty value
    // therefore holds no directive and turns every target off.
    if (!entry.empty()) {
      const std::size_t eq = entry.find('=');
      if (eq == std::string_view::npos) {
        const auto level = parse_level(entry);
        // A later bare level replaces an earlier one: "debug,warn" gives warn.
        if (!level) return std::nullopt;
        global = level;
      } else {
        const std::string_view prefix = entry.substr(0, eq);
        const auto level = parse_level(entry.substr(eq + 1));
        if (prefix.empty() || !level) return std::nullopt;
        for (std::size_t i = 0; i < target_names.size(); ++i) {
          // Matching is by string prefix, not by path segment. "orvex_csi_driver=warn" reaches all
          // three targets, "orvex_csi_driver::n=debug" reaches node, and "foo=debug" is accepted
          // but reaches none. On equal length the later directive wins because of the <=.
          if (target_names[i].starts_with(prefix) && (!specific[i] || specific[i]->first <= prefix.size())) {
            specific[i] = {prefix.size(), *level};
          }
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }

  // Records that no directive speaks for are not written.
  Filter filter{Level::off, Level::off, Level::off};
  for (std::size_t i = 0; i < target_names.size(); ++i) {
    if (specific[i]) {
      // A target directive beats the global level in any order:
      // "orvex_csi_driver::node=debug,error" still gives node debug.
      level_of(filter, i) = specific[i]->second;
    } else if (global) {
      level_of(filter, i) = *global;
    }
  }
  return filter;
}

}  // namespace

Filter parse_filter(std::optional<std::string_view> value) {
  // Invalid UTF-8 and unparsable text fall back to the default Filter, info for every target. An
  // empty string parses and turns every target off.
  if (!value || !utf8::valid(*value)) return Filter();
  return parse_directives(*value).value_or(Filter());
}

bool is_filter(std::string_view value) { return utf8::valid(value) && parse_directives(value).has_value(); }

// Each level name is matched in any case. A directive is empty, a bare level, or a non-empty
// prefix without ',' or '=' followed by '=' and a level, and the whole value is directives joined
// by commas.
pattern::Patterns filter_patterns() {
  std::string level;
  for (const auto& named : level_names) level += (level.empty() ? "" : "|") + pattern::any_case(named.first);
  level = "(?:" + level + ")";
  const std::string directive = "(?:|" + level + "|[^,=]+=" + level + ")";
  return {pattern::whole(directive + "(?:," + directive + ")*")};
}

namespace {

void install(const Filter& filter, std::shared_ptr<spdlog::sinks::sink> sink) {
  // Timestamps are in UTC and each record ends with "\n". %^ and %$ bound the colour range around
  // the custom '*' flag, so only the level text is coloured.
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, "\n");
  formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
  sink->set_formatter(std::move(formatter));
  // The sink passes every level; each logger's own level, set below, does the filtering per
  // target.
  sink->set_level(spdlog::level::trace);
  const std::array<Level, 3> levels = {filter.driver, filter.node, filter.mounter};
  for (std::size_t i = 0; i < loggers.size(); ++i) {
    // Each call replaces all three loggers. They share the one sink, so every target's records go
    // to the same output in one format.
    auto logger = std::make_shared<spdlog::logger>(std::string(target_names[i]), sink);
    logger->set_level(to_spdlog(levels[i]));
    loggers[i] = std::move(logger);
  }
}

}  // namespace

void TEST_setup_sink(const Filter& filter, std::shared_ptr<spdlog::sinks::sink> sink) {
  install(filter, std::move(sink));
}

void setup_stdout(const Filter& filter, bool color) {
  auto sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(color ? spdlog::color_mode::always
                                                                              : spdlog::color_mode::never);
  install(filter, std::move(sink));
}

void setup_from_environment() {
  const char* filter = std::getenv("ORVEX_LOG");
  const char* no_color = std::getenv("NO_COLOR");
  // NO_COLOR set to any non-empty value disables colour; unset or empty keeps it. An unset
  // ORVEX_LOG becomes nullopt, which gives info everywhere.
  setup_stdout(parse_filter(filter ? std::optional<std::string_view>(filter) : std::nullopt),
               no_color == nullptr || *no_color == '\0');
}

bool enabled(Target target, Level level) {
  const auto& logger = loggers[static_cast<std::size_t>(target)];
  return logger && logger->should_log(to_spdlog(level));
}

void write(Target target, Level level, std::string_view message, std::initializer_list<Field> fields) {
  if (!enabled(target, level)) return;
  std::string line(message);
  for (const Field& field : fields) {
    line += ' ';
    line += field.name;
    line += '=';
    // A value from outside (a pod's bucket name, a child's stderr) must not
    // start a forged record or reach the operator's terminal as a control
    // sequence, nor make one record megabytes long; plain values of a
    // sensible size stay unquoted.
    if (field.value.size() <= quoted_bound && printable_text(field.value)) {
      line += field.value;
    } else {
      line += quoted_form(field.value);
    }
  }
  // Reached only after enabled has found a logger for this target, so the pointer is non-null.
  loggers[static_cast<std::size_t>(target)]->log(to_spdlog(level), spdlog::string_view_t(line));
}

}  // namespace orvex::log
