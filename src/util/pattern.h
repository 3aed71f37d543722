// A grammar of ours written as a regular expression, for tools that check a
// value before it reaches us and cannot run our checks (the Helm chart's
// values schema). Each is built from the same constants as the check it
// mirrors; a test holds the two to one verdict. Only constructs on which
// ECMAScript, RE2 (Go) and Python agree: groups, alternation, classes and
// counted repetition; no look-around, no back-reference. Pure: no I/O.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::pattern {

// A whole number from `least` to `most` in decimal digits, without a leading
// zero (`least` at least 1).
std::string whole_number(std::uint64_t least, std::uint64_t most);

// The same numbers, with any number of leading zeros as long as the whole
// is at most `digits` long.
std::string zero_padded_number(std::uint64_t least, std::uint64_t most, std::size_t digits);

// "(?:a|b|c)"
std::string any_of(std::initializer_list<std::string_view> alternatives);

// `text` with every character that has a meaning in a pattern escaped.
std::string literal(std::string_view text);

// `word` in any mix of upper and lower case: "[oO][fF][fF]".
std::string any_case(std::string_view word);

// "^(?:<pattern>)$": the whole value.
std::string whole(std::string_view pattern);

// A whole pattern (as `whole` makes) that also matches the empty value.
std::string or_empty(std::string_view whole_pattern);

// A grammar that one pattern cannot state: the value is in it when it
// matches every pattern, each of them whole-value.
using Patterns = std::vector<std::string>;

}  // namespace orvex::pattern
