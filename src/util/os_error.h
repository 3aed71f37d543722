// The one rendering of an operating-system error number in this program.
#pragma once

#include <string>

namespace orvex {

// The C library's text for `code`, then " (os error N)":
// "Permission denied (os error 13)".
std::string os_error_text(int code);

}  // namespace orvex
