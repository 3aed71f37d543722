/*
 * Builds regular-expression text for numeric ranges and for literal or case-blind words.
 * whole_number and zero_padded_number split a range by digit count with range_of_length.
 * same_length_range then splits bounds of equal length, by leading digit, into a partial first
 * part, a class of leading digits whose every continuation fits, and a partial last part. join
 * turns several alternatives into one non-capturing group. The remaining functions escape,
 * case-fold and anchor patterns.
 */
#include "util/pattern.h"

#include <algorithm>
#include <stdexcept>

namespace orvex::pattern {
namespace {

std::string digit_class(char low, char high) {
  if (low == high) return std::string(1, low);
  if (low == '0' && high == '9') return "[0-9]";
  return std::string("[") + low + "-" + high + "]";
}

std::string repeat(const std::string& atom, std::size_t count) {
  if (count == 0) return "";
  if (count == 1) return atom;
  return atom + "{" + std::to_string(count) + "}";
}

std::string join(const std::vector<std::string>& alternatives) {
  if (alternatives.size() == 1) return alternatives.front();
  std::string out = "(?:";
  for (std::size_t i = 0; i < alternatives.size(); ++i) out += (i ? "|" : "") + alternatives[i];
  return out + ")";
}

// The digit strings from `low` to `high`, both of one length, as a pattern.
std::string same_length_range(std::string_view low, std::string_view high) {
  if (low.empty()) return "";
  const std::size_t rest = low.size() - 1;
  const auto all = [](std::string_view text, char c) {
    return std::all_of(text.begin(), text.end(), [c](char d) { return d == c; });
  };
  // A shared leading digit is written once and the rest recursed on, so 120..129 gives "1", then
  // "2", then "[0-9]": "12[0-9]".
  if (low.front() == high.front())
    return std::string(1, low.front()) + same_length_range(low.substr(1), high.substr(1));
  // The first digits whose every continuation is in the range share one
  // class; the first and the last digit otherwise take their own parts.
  std::vector<std::string> parts;
  char first = low.front();
  char last = high.front();
  // For 15..42, the low bound's rest "5" is not all zeros, so "1[5-9]" takes its own part and the
  // class starts at '2'. The high bound's rest "2" is not all nines, so "4[0-2]" becomes the tail
  // and the class ends at '3'. The result is "(?:1[5-9]|[2-3][0-9]|4[0-2])".
  if (!all(low.substr(1), '0')) {
    parts.push_back(std::string(1, low.front()) + same_length_range(low.substr(1), std::string(rest, '9')));
    ++first;
  }
  std::string tail;
  if (!all(high.substr(1), '9')) {
    tail = std::string(1, high.front()) + same_length_range(std::string(rest, '0'), high.substr(1));
    --last;
  }
  if (first <= last) parts.push_back(digit_class(first, last) + repeat("[0-9]", rest));
  if (!tail.empty()) parts.push_back(tail);
  return join(parts);
}

// The numbers from `least` to `most` written with exactly `length` digits,
// no leading zero; empty when there are none.
std::string range_of_length(std::uint64_t least, std::uint64_t most, std::size_t length) {
  std::uint64_t shortest = 1;
  for (std::size_t i = 1; i < length; ++i) shortest *= 10;
  // Twenty digits is the length of UINT64_MAX; there shortest*10-1 would overflow, so that length
  // ends at UINT64_MAX instead.
  const std::uint64_t longest = length >= 20 ? UINT64_MAX : shortest * 10 - 1;
  // Clamps the range to this length's numbers; 5..150 at length 2 gives 10..99.
  const std::uint64_t low = std::max(least, shortest);
  const std::uint64_t high = std::min(most, longest);
  if (low > high) return "";
  return same_length_range(std::to_string(low), std::to_string(high));
}

}  // namespace

std::string whole_number(std::uint64_t least, std::uint64_t most) {
  std::vector<std::string> parts;
  // One part per digit count, shortest first. 5..150 gives "[5-9]", "[1-9][0-9]" and
  // "1(?:[0-4][0-9]|50)", joined into one group.
  for (std::size_t length = 1; length <= std::to_string(most).size(); ++length) {
    std::string part = range_of_length(least, most, length);
    if (!part.empty()) parts.push_back(std::move(part));
  }
  return join(parts);
}

std::string zero_padded_number(std::uint64_t least, std::uint64_t most, std::size_t digits) {
  std::vector<std::string> parts;
  // Lengths above `digits` are skipped, so numbers in the range that need more digits than
  // `digits` never match.
  for (std::size_t length = 1; length <= std::min(digits, std::to_string(most).size()); ++length) {
    const std::string part = range_of_length(least, most, length);
    if (part.empty()) continue;
    const std::size_t zeros = digits - length;
    // Each part may carry up to digits-length leading zeros; with 3 digits, 7 also matches as "07"
    // and "007".
    parts.push_back(zeros == 0 ? part : "0{0," + std::to_string(zeros) + "}" + part);
  }
  return join(parts);
}

std::string any_of(std::initializer_list<std::string_view> alternatives) {
  return join(std::vector<std::string>(alternatives.begin(), alternatives.end()));
}

std::string literal(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Each character of this set gets a backslash; every other character passes through unchanged.
    if (std::string_view("\\^$.|?*+()[]{}/").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string any_case(std::string_view word) {
  std::string out;
  for (const char c : word) {
    if (c >= 'a' && c <= 'z') {
      // Only ASCII lower-case letters become two-letter classes. Any other character, upper-case
      // letters included, is matched literally, so "Off" gives "O[fF][fF]".
      out += std::string("[") + c + static_cast<char>(c - 'a' + 'A') + "]";
    } else {
      out += literal(std::string_view(&c, 1));
    }
  }
  return out;
}

std::string whole(std::string_view pattern) { return "^(?:" + std::string(pattern) + ")$"; }

std::string or_empty(std::string_view whole_pattern) {
  if (!whole_pattern.starts_with("^(?:") || !whole_pattern.ends_with(")$")) {
    throw std::logic_error("not a whole pattern: " + std::string(whole_pattern));
  }
  // Drops the '^' and '$' and wraps the rest with an empty first alternative: "^(?:a)$" becomes
  // "^(?:|(?:a))$".
  return "^(?:|" + std::string(whole_pattern.substr(1, whole_pattern.size() - 2)) + ")$";
}

}  // namespace orvex::pattern
