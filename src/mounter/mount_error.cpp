#include "mounter/mount_error.h"

#include <cstdint>
#include <type_traits>

#include "util/os_error.h"
#include "util/quoted.h"

namespace orvex::mounter {
namespace {

// Bytes of one line of the mount program's shown in an error text.
constexpr std::size_t journal_line_bound = 200;

// `value` written with `digits` digits, zero-padded, trailing zeros removed.
std::string fraction(std::int64_t value, int digits) {
  std::string text = std::to_string(value);
  text.insert(0, static_cast<std::size_t>(digits) - text.size(), '0');
  text.erase(text.find_last_not_of('0') + 1);
  return text;
}

std::string scaled(std::int64_t value, std::int64_t unit, int digits, std::string_view suffix) {
  std::string text = std::to_string(value / unit);
  if (const std::int64_t rest = value % unit; rest != 0) {
    text += '.';
    text += fraction(rest, digits);
  }
  text += suffix;
  return text;
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds duration) {
  // Timeouts are never negative; clamping keeps the text well-formed anyway.
  const std::int64_t total = duration.count() < 0 ? 0 : duration.count();
  constexpr std::int64_t second = 1'000'000'000;
  if (total >= second) return scaled(total, second, 9, "s");
  if (total >= 1'000'000) return scaled(total, 1'000'000, 6, "ms");
  if (total >= 1'000) return scaled(total, 1'000, 3, "\u00B5s");
  return std::to_string(total) + "ns";
}

std::string to_string(const MountError& error) {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, MissingField>) {
          return "missing required field: " + std::string(e.field);
        } else if constexpr (std::is_same_v<T, InvalidArgument>) {
          return "invalid argument: " + e.message;
        } else if constexpr (std::is_same_v<T, HostCommand>) {
          return "host command failed: " + e.message;
        } else if constexpr (std::is_same_v<T, NotReady>) {
          const std::string hint = "; inspect `journalctl -u " + e.unit + ".service` on the node";
          if (!e.ended) return "mount " + e.unit + " did not become ready within " + format_duration(e.timeout) + hint;
          std::string text = "mount " + e.unit + " failed: the mount program ended before the mount appeared";
          if (!e.ended->how.empty()) text += " (" + e.ended->how + ")";
          for (std::size_t i = 0; i < e.ended->lines.size(); ++i) {
            text += i == 0 ? "; it wrote: " : " ";
            text += quoted_form(e.ended->lines[i], journal_line_bound);
          }
          return text + hint;
        } else {
          return to_string(e.error);
        }
      },
      error);
}

}  // namespace orvex::mounter
