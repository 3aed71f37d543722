/*
 * Renders a nanosecond count in the largest of s, ms, µs or ns that it reaches, and writes the
 * remainder below that unit as an exact decimal fraction; scaled splits off the whole units, and
 * fraction pads and trims the remainder.
 */
#include "util/duration.h"

#include <cstdint>
#include <string_view>

namespace orvex {
namespace {

// `value` written with `digits` digits, zero-padded, trailing zeros removed.
std::string fraction(std::int64_t value, int digits) {
  std::string text = std::to_string(value);
  // Pads the remainder to `digits` places and then trims trailing zeros; rest is below unit, so it
  // never has more than `digits` digits. For 2'500'000'000 ns the remainder is 500000000, which
  // trims to "5", giving "2.5s".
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

}  // namespace orvex
