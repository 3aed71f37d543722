#include "mounter/mount_table.h"

#include <cstddef>

namespace orvex::mounter {
namespace {

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// Decodes the kernel's "\ooo" escapes on the fly while comparing; a backslash
// that does not start a valid escape stands for itself.
bool decoded_equals(std::string_view field, std::string_view target) {
  if (field.find('\\') == std::string_view::npos) return field == target;
  std::size_t t = 0;
  for (std::size_t i = 0; i < field.size();) {
    char byte = field[i];
    std::size_t width = 1;
    if (byte == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) && is_octal(field[i + 2]) &&
        is_octal(field[i + 3])) {
      const int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      if (value <= 255) {
        byte = static_cast<char>(value);
        width = 4;
      }
    }
    if (t >= target.size() || target[t] != byte) return false;
    ++t;
    i += width;
  }
  return t == target.size();
}

// The fifth space-separated field (the mount point), if the line has one.
bool mount_point(std::string_view line, std::string_view& field) {
  std::size_t start = 0;
  for (int skip = 0; skip < 4; ++skip) {
    const std::size_t space = line.find(' ', start);
    if (space == std::string_view::npos) return false;
    start = space + 1;
  }
  field = line.substr(start, line.find(' ', start) - start);
  return true;
}

}  // namespace

bool is_mounted(std::string_view table, std::string_view target) {
  while (!table.empty()) {
    const std::size_t newline = table.find('\n');
    const std::string_view line = table.substr(0, newline);
    table.remove_prefix(newline == std::string_view::npos ? table.size() : newline + 1);
    std::string_view field;
    if (mount_point(line, field) && decoded_equals(field, target)) return true;
  }
  return false;
}

}  // namespace orvex::mounter
