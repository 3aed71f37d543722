// Showing text from the outside world (attribute values, paths, a child's
// output) to an operator without letting it forge lines, hide text or drive a
// terminal, and without letting its size crowd out everything else.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvex {

// How much of a value an error text or a log record quotes: enough to
// recognise it, small enough that no status outgrows what gRPC clients take.
inline constexpr std::size_t quoted_bound = 256;

// `text` in double quotes with quotes, backslashes, \t \r \n \0 escaped and
// every other character that is not visibly printable (by its Unicode
// general category: controls, format characters, separators other than the
// space, surrogates, private use and unassigned code points, and what
// Unicode calls default-ignorable) written as \u{hex}. Invalid UTF-8 comes
// out as U+FFFD. Past `bound` bytes of `text` it is cut at a character and
// followed by an ellipsis and the whole size: "abc…" (9000 bytes). Safe to
// put in an error text or a log line whatever the user sent.
std::string quoted_form(std::string_view text, std::size_t bound = quoted_bound);

// True when `text` is valid UTF-8 without a character that quoted_form would
// escape as unprintable: such text can be shown as it stands.
bool printable_text(std::string_view text);

}  // namespace orvex
