#include "mounter/mount_table.h"

#include <cstddef>
#include <string>

namespace orvex::mounter {
namespace {

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// The byte that the token at field[i] stands for, and the token's width: a
// "\ooo" escape up to \377, or else the byte itself (a backslash that does
// not start a valid escape stands for itself).
std::size_t token_at(std::string_view field, std::size_t i, char& byte) {
  byte = field[i];
  if (byte == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) && is_octal(field[i + 2]) &&
      is_octal(field[i + 3])) {
    const int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
    if (value <= 255) {
      byte = static_cast<char>(value);
      return 4;
    }
  }
  return 1;
}

// Decodes the escapes on the fly while comparing.
bool decoded_equals(std::string_view field, std::string_view target) {
  if (field.find('\\') == std::string_view::npos) return field == target;
  std::size_t t = 0;
  for (std::size_t i = 0; i < field.size();) {
    char byte;
    i += token_at(field, i, byte);
    if (t >= target.size() || target[t] != byte) return false;
    ++t;
  }
  return t == target.size();
}

// The field with its escapes undone, in `out` if it has any.
std::string_view decoded(std::string_view field, std::string& out) {
  if (field.find('\\') == std::string_view::npos) return field;
  out.clear();
  for (std::size_t i = 0; i < field.size();) {
    char byte;
    i += token_at(field, i, byte);
    out += byte;
  }
  return out;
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

void for_each_mount_point(std::string_view table, const std::function<void(std::string_view)>& visit) {
  std::string buffer;
  while (!table.empty()) {
    const std::size_t newline = table.find('\n');
    const std::string_view line = table.substr(0, newline);
    table.remove_prefix(newline == std::string_view::npos ? table.size() : newline + 1);
    std::string_view field;
    if (mount_point(line, field)) visit(decoded(field, buffer));
  }
}

}  // namespace orvex::mounter
