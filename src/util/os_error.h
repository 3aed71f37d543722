// Operating-system failures as values, and their one rendering.
#pragma once

#include <string>

namespace orvex {

// An operating-system failure: an errno (code != 0), or a failure that
// carries its own message (code == 0).
struct IoError {
  int code = 0;
  std::string message;
};

// The C library's text for `code`, then " (os error N)":
// "Permission denied (os error 13)".
std::string os_error_text(int code);

// "Permission denied (os error 13)" for an errno; the message otherwise.
std::string to_string(const IoError& error);
IoError io_error_from_errno(int code);

}  // namespace orvex
