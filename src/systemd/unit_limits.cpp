#include "systemd/unit_limits.h"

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
  if (text.ends_with('%')) return percentage(text, 100);
  std::uint64_t factor = 1;
  if (!text.empty()) {
    const std::string_view suffixes = "KMGT";
    if (const auto at = suffixes.find(text.back()); at != std::string_view::npos) {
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
  if (text.size() > max_unit_name || !text.ends_with(".slice")) return false;
  const std::string_view prefix = text.substr(0, text.size() - 6);
  if (prefix.empty() || prefix.front() == '-' || prefix.back() == '-') return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (!unit_name_character(prefix[i])) return false;
    if (prefix[i] == '-' && prefix[i + 1] == '-') return false;
  }
  return true;
}

}  // namespace orvex::systemd
