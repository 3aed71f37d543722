#include "util/os_error.h"

#include <cstring>

namespace orvex {

std::string os_error_text(int code) {
  char buffer[256] = {};
  // The GNU strerror_r may return a static string instead of filling buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

std::string to_string(const IoError& error) {
  if (error.code == 0) return error.message;
  return os_error_text(error.code);
}

IoError io_error_from_errno(int code) { return IoError{code, {}}; }

}  // namespace orvex
