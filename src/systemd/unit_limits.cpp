#include "systemd/unit_limits.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>

namespace orvex::systemd {
namespace {

// The kernel's pids.max takes no more than this (PID_MAX_LIMIT); systemd
// would take a larger TasksMax and leave the unit without any.
constexpr std::uint64_t max_tasks = 4194304;
// Ten thousand CPUs: beyond any machine, and well inside what systemd and
// the kernel's cpu.max hold.
constexpr std::uint64_t max_cpu_percent = 1000000;
// systemd's limit on a unit name, suffix included.
constexpr std::size_t max_unit_name = 255;
constexpr std::string_view slice_suffix = ".slice";
// Memory sizes: the suffixes and their powers of 1024.
constexpr std::string_view size_suffixes = "KMGT";
constexpr std::uint64_t max_memory_percent = 100;

// A whole number above 0 in decimal digits without a leading zero, that
// fits 64 bits.
std::optional<std::uint64_t> whole(std::string_view text) {
  if (text.empty() || text.front() == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// "N%" with N from 1 to `most`.
bool percentage(std::string_view text, std::uint64_t most) {
  if (!text.ends_with('%')) return false;
  const auto value = whole(text.substr(0, text.size() - 1));
  return value && *value <= most;
}

bool unit_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '_' ||
         c == '.' || c == '\\' || c == '-';
}

}  // namespace

bool memory_size(std::string_view text) {
  if (text == "infinity") return true;
  if (text.ends_with('%')) return percentage(text, max_memory_percent);
  std::uint64_t factor = 1;
  if (!text.empty()) {
    if (const auto at = size_suffixes.find(text.back()); at != std::string_view::npos) {
      for (std::size_t i = 0; i <= at; ++i) factor *= 1024;
      text.remove_suffix(1);
    }
  }
  const auto value = whole(text);
  return value && *value <= std::numeric_limits<std::uint64_t>::max() / factor;
}

bool cpu_percentage(std::string_view text) { return percentage(text, max_cpu_percent); }

bool task_count(std::string_view text) {
  if (text == "infinity") return true;
  const auto count = whole(text);
  return count && *count <= max_tasks;
}

// systemd's grammar of a slice name: a unit name whose dashes each separate
// two parts of the slice's path (a-b.slice lies in a.slice). The root slice
// "-.slice" holds no services.
bool slice_name(std::string_view text) {
  if (text.size() > max_unit_name || !text.ends_with(slice_suffix)) return false;
  const std::string_view prefix = text.substr(0, text.size() - slice_suffix.size());
  if (prefix.empty() || prefix.front() == '-' || prefix.back() == '-') return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (!unit_name_character(prefix[i])) return false;
    if (prefix[i] == '-' && prefix[i + 1] == '-') return false;
  }
  return true;
}

namespace {

// Decimal digits alone, that fit 64 bits; a leading zero allowed, as
// systemd prints "0".
std::optional<std::uint64_t> digits(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// systemd's time span ("500ms", "1.500000s", "2min 3.450000s", "2h 46min
// 40s") in microseconds.
std::optional<std::uint64_t> span_usec(std::string_view text) {
  struct Unit {
    std::string_view name;
    std::uint64_t usec;
  };
  constexpr std::array<Unit, 9> units = {{{"y", 31557600000000},
                                          {"month", 2629800000000},
                                          {"w", 604800000000},
                                          {"d", 86400000000},
                                          {"h", 3600000000},
                                          {"min", 60000000},
                                          {"s", 1000000},
                                          {"ms", 1000},
                                          {"us", 1}}};
  if (text.empty()) return std::nullopt;
  std::uint64_t total = 0;
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    const std::string_view part = text.substr(0, space);
    text.remove_prefix(space == std::string_view::npos ? text.size() : space + 1);
    const std::size_t length = part.find_first_not_of("0123456789.");
    if (length == 0 || length == std::string_view::npos) return std::nullopt;
    const auto unit = std::find_if(units.begin(), units.end(),
                                   [&](const Unit& u) { return u.name == part.substr(length); });
    if (unit == units.end()) return std::nullopt;
    const std::string_view number = part.substr(0, length);
    const std::size_t dot = number.find('.');
    const auto whole_part = digits(number.substr(0, dot));
    if (!whole_part || *whole_part > std::numeric_limits<std::uint64_t>::max() / unit->usec) return std::nullopt;
    total += *whole_part * unit->usec;
    if (dot != std::string_view::npos) {
      std::uint64_t scale = unit->usec;
      for (const char c : number.substr(dot + 1)) {
        if (c < '0' || c > '9') return std::nullopt;
        scale /= 10;
        total += static_cast<std::uint64_t>(c - '0') * scale;
      }
    }
  }
  return total;
}

}  // namespace

Held read_held(const Bound& bound, std::string_view shown) {
  if (shown.empty()) return {};
  if (bound.shown == Shown::name) return {.kind = Held::Kind::name, .name = std::string(shown)};
  if (shown == "infinity") return {.kind = Held::Kind::unlimited};
  const auto amount = bound.shown == Shown::time_per_second ? span_usec(shown) : digits(shown);
  if (!amount) return {};
  return {.kind = Held::Kind::amount, .amount = *amount};
}

pattern::Patterns memory_size_patterns() {
  std::string sizes = "(?:" + pattern::whole_number(1, std::numeric_limits<std::uint64_t>::max());
  std::uint64_t factor = 1;
  for (const char suffix : size_suffixes) {
    factor *= 1024;
    sizes += "|" + pattern::whole_number(1, std::numeric_limits<std::uint64_t>::max() / factor) + suffix;
  }
  sizes += ")";
  return {pattern::whole(
      pattern::any_of({"infinity", pattern::whole_number(1, max_memory_percent) + "%", sizes}))};
}

pattern::Patterns cpu_percentage_patterns() {
  return {pattern::whole(pattern::whole_number(1, max_cpu_percent) + "%")};
}

pattern::Patterns task_count_patterns() {
  return {pattern::whole(pattern::any_of({"infinity", pattern::whole_number(1, max_tasks)}))};
}

// The parts between dashes, then the length: no one pattern holds both.
pattern::Patterns slice_name_patterns() {
  const std::string part = R"([A-Za-z0-9:_.\\]+)";
  const std::string suffix = pattern::literal(slice_suffix);
  return {pattern::whole(part + "(?:-" + part + ")*" + suffix),
          pattern::whole(".{1," + std::to_string(max_unit_name - slice_suffix.size()) + "}" + suffix)};
}

}  // namespace orvex::systemd
