// Structured log records, one line each on standard output.
//
// A record has a level, a target (the emitting module), a fixed message and
// named fields. Fields are written as ` name=value` after the message, values
// as plain text, or in quoted form when they hold a control character or
// anything else unprintable. Callers must never pass a secret, a command line or an
// attribute value other than a bucket name as a field.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/pattern.h"

namespace spdlog::sinks {
class sink;
}

namespace orvex::log {

enum class Target { driver, node, mounter };
enum class Level { trace, debug, info, warn, error, off };

// The module path printed for a target, e.g. "orvex_csi_driver::node".
std::string_view target_name(Target target);

struct Field {
  std::string_view name;
  std::string_view value;
};

// The lowest level written for each target, indexed by Target.
struct Filter {
  Level driver = Level::info;
  Level node = Level::info;
  Level mounter = Level::info;
};

// Reads a filter from the value of the filter variable: unset (nullopt) or
// unparsable gives info everywhere; an empty value disables every record.
Filter parse_filter(std::optional<std::string_view> value);

// True when parse_filter reads `value` as written rather than falling back.
bool is_filter(std::string_view value);
// The same grammar as patterns (util/pattern.h).
pattern::Patterns filter_patterns();

// Installs the process-wide loggers writing to standard output. `color`
// decides whether level names carry ANSI colour, independent of the terminal.
void setup_stdout(const Filter& filter, bool color);

// Installs loggers on a given sink instead; only tests capture records this way.
void TEST_setup_sink(const Filter& filter, std::shared_ptr<spdlog::sinks::sink> sink);

// Reads ORVEX_LOG and NO_COLOR and installs the stdout loggers.
void setup_from_environment();

bool enabled(Target target, Level level);
void write(Target target, Level level, std::string_view message, std::initializer_list<Field> fields = {});

inline void trace(Target t, std::string_view m, std::initializer_list<Field> f = {}) { write(t, Level::trace, m, f); }
inline void debug(Target t, std::string_view m, std::initializer_list<Field> f = {}) { write(t, Level::debug, m, f); }
inline void info(Target t, std::string_view m, std::initializer_list<Field> f = {}) { write(t, Level::info, m, f); }
inline void warn(Target t, std::string_view m, std::initializer_list<Field> f = {}) { write(t, Level::warn, m, f); }
inline void error(Target t, std::string_view m, std::initializer_list<Field> f = {}) { write(t, Level::error, m, f); }

}  // namespace orvex::log
