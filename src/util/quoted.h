// Showing text from the outside world (attribute values, paths, a child's
// stderr) to an operator without letting it forge lines or drive a terminal.
#pragma once

#include <string>
#include <string_view>

namespace orvex {

// `text` in double quotes with quotes, backslashes, \t \r \n \0 escaped and
// other unprintable characters written as \u{hex}: safe to put in an error
// text or a log line whatever the user sent. Invalid UTF-8 comes out as
// U+FFFD.
std::string quoted_form(std::string_view text);

// True when `text` is valid UTF-8 without a character that quoted_form would
// escape as unprintable: such text can be shown as it stands.
bool printable_text(std::string_view text);

}  // namespace orvex
