// Values from the host (paths, unit names, journal lines) may hold any bytes,
// terminal escape sequences included. These render them harmless.
#pragma once

#include <string>
#include <string_view>

namespace orvex::diagnose {

// `value` with every control character (C0, DEL, C1), every bidirectional
// formatting character and every invalid UTF-8 byte written as an escape
// ("\n", "\x1b", "\u{202e}"), and "\" as "\\": safe to print to a terminal,
// one line per value.
std::string printable(std::string_view value);

// `value` as a JSON string literal, quotes included: invalid UTF-8 becomes
// U+FFFD, control characters become \uXXXX escapes.
std::string json_string(std::string_view value);

// The number of characters `printable` output takes on a terminal, counting
// each code point as one column.
std::size_t columns(std::string_view printable_text);

}  // namespace orvex::diagnose
