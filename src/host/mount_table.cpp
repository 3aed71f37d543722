#include "host/mount_table.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <sys/sysmacros.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <string>
#include <unordered_map>

namespace orvex::host {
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

// Line by line, every escape decoded: exact for any text.
bool is_mounted_by_lines(std::string_view table, std::string_view target) {
  while (!table.empty()) {
    const std::size_t newline = table.find('\n');
    const std::string_view line = table.substr(0, newline);
    table.remove_prefix(newline == std::string_view::npos ? table.size() : newline + 1);
    std::string_view field;
    if (mount_point(line, field) && decoded_equals(field, target)) return true;
  }
  return false;
}

// The kernel's own form of a path in the table.
std::string kernel_form(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    switch (c) {
      case ' ':
        out += "\\040";
        break;
      case '\t':
        out += "\\011";
        break;
      case '\n':
        out += "\\012";
        break;
      case '\\':
        out += "\\134";
        break;
      default:
        out += c;
    }
  }
  return out;
}

enum class Found { yes, no, irregular, unknown };

#if defined(__x86_64__)
// Whether the backslash at table[at] starts one of the escapes the kernel
// writes. In a table whose every backslash does, and that has no tab, a mount
// point decodes to the target exactly when it reads as kernel_form(target):
// that is what lets the fast search below compare bytes.
bool kernel_escape_at(std::string_view table, std::size_t at) {
  if (at + 3 >= table.size()) return false;
  const std::string_view code = table.substr(at + 1, 3);
  return code == "040" || code == "011" || code == "012" || code == "134";
}

// Whether the bytes at table[at] are the whole fifth field of their line.
bool is_mount_point_at(std::string_view table, std::size_t at, std::size_t width) {
  const std::size_t end = at + width;
  if (at == 0 || table[at - 1] != ' ' || (end < table.size() && table[end] != ' ' && table[end] != '\n')) {
    return false;
  }
  const std::size_t newline = table.rfind('\n', at - 1);
  const std::size_t line = newline == std::string_view::npos ? 0 : newline + 1;
  int spaces = 0;
  for (std::size_t i = line; i < at; ++i) spaces += table[i] == ' ';
  return spaces == 4;
}

bool is_irregular_at(std::string_view table, std::size_t at) {
  return table[at] == '\t' || (table[at] == '\\' && !kernel_escape_at(table, at));
}

bool is_match_at(std::string_view table, std::string_view needle, std::size_t at) {
  return at + needle.size() <= table.size() && table.compare(at, needle.size(), needle) == 0 &&
         is_mount_point_at(table, at, needle.size());
}

// The positions that the wide search flagged in the 16 bytes at table[at];
// kept out of line so that the search loop keeps its vectors in registers.
[[gnu::noinline]] Found settle_block(std::string_view table, std::string_view needle, std::size_t at, unsigned odd,
                                     unsigned start) {
  for (; odd != 0; odd &= odd - 1) {
    if (is_irregular_at(table, at + static_cast<std::size_t>(__builtin_ctz(odd)))) return Found::irregular;
  }
  for (; start != 0; start &= start - 1) {
    if (is_match_at(table, needle, at + static_cast<std::size_t>(__builtin_ctz(start)))) return Found::yes;
  }
  return Found::unknown;
}

// One pass over the table, 32 bytes at a time, looking for the target in the
// kernel's form where a mount point can start (after a space, with a space or
// newline after it), and for any tab or backslash the kernel would not write.
[[gnu::target("avx2")]] Found search_kernel_form(std::string_view table, std::string_view needle) {
  const std::size_t n = table.size();
  const std::size_t k = needle.size();
  std::size_t i = 0;
  if (n > k + 33) {
    if (is_irregular_at(table, 0)) return Found::irregular;
    i = 1;
    const __m256i backslash = _mm256_set1_epi8('\\');
    const __m256i tab = _mm256_set1_epi8('\t');
    const __m256i space = _mm256_set1_epi8(' ');
    const __m256i newline = _mm256_set1_epi8('\n');
    const __m256i first = _mm256_set1_epi8(needle.front());
    const __m256i last = _mm256_set1_epi8(needle.back());
    const char* p = table.data();
    for (; i + k + 32 <= n; i += 32) {
      const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
      const __m256i odd = _mm256_or_si256(_mm256_cmpeq_epi8(here, backslash), _mm256_cmpeq_epi8(here, tab));
      const __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i - 1));
      const __m256i end = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + k - 1));
      const __m256i after = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + k));
      const __m256i start = _mm256_and_si256(
          _mm256_and_si256(_mm256_cmpeq_epi8(before, space), _mm256_cmpeq_epi8(here, first)),
          _mm256_and_si256(_mm256_cmpeq_epi8(end, last),
                           _mm256_or_si256(_mm256_cmpeq_epi8(after, space), _mm256_cmpeq_epi8(after, newline))));
      if (_mm256_testz_si256(_mm256_or_si256(odd, start), _mm256_or_si256(odd, start))) [[likely]] continue;
      const Found found = settle_block(table, needle, i, static_cast<unsigned>(_mm256_movemask_epi8(odd)),
                                       static_cast<unsigned>(_mm256_movemask_epi8(start)));
      if (found != Found::unknown) return found;
    }
  }
  for (; i < n; ++i) {
    if (is_irregular_at(table, i)) return Found::irregular;
    if (is_match_at(table, needle, i)) return Found::yes;
  }
  return Found::no;
}

bool wide_search_available() {
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
}
#else
Found search_kernel_form(std::string_view, std::string_view) { return Found::unknown; }
bool wide_search_available() { return false; }
#endif

}  // namespace

bool is_mounted(std::string_view table, std::string_view target) {
  if (target.empty() || !wide_search_available()) return is_mounted_by_lines(table, target);
  // Tables come from the kernel, so the fast search almost always decides;
  // any other escape, or a tab, takes the exact path.
  switch (search_kernel_form(table, kernel_form(target))) {
    case Found::yes:
      return true;
    case Found::no:
      return false;
    case Found::irregular:
    case Found::unknown:
      break;
  }
  return is_mounted_by_lines(table, target);
}

namespace {

// A whole field of decimal digits.
std::optional<unsigned int> parse_number(std::string_view text) {
  unsigned int value = 0;
  const auto [at, code] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || code != std::errc() || at != text.data() + text.size()) return std::nullopt;
  return value;
}

// "major:minor" in decimal, as the kernel writes a device.
std::optional<std::uint64_t> parse_device(std::string_view field) {
  const std::size_t colon = field.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto major_number = parse_number(field.substr(0, colon));
  const auto minor_number = parse_number(field.substr(colon + 1));
  if (!major_number || !minor_number) return std::nullopt;
  return makedev(*major_number, *minor_number);
}

}  // namespace

std::optional<std::uint64_t> mount_device(std::string_view table, std::string_view target) {
  return mount_devices(table, {std::string(target)}).front();
}

std::vector<std::optional<std::uint64_t>> mount_devices(std::string_view table, const std::vector<std::string>& targets) {
  std::vector<std::optional<std::uint64_t>> devices(targets.size());
  std::unordered_multimap<std::string_view, std::size_t> wanted;
  wanted.reserve(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) wanted.emplace(targets[i], i);
  std::string buffer;
  while (!table.empty()) {
    const std::size_t newline = table.find('\n');
    const std::string_view line = table.substr(0, newline);
    table.remove_prefix(newline == std::string_view::npos ? table.size() : newline + 1);
    std::string_view field;
    if (!mount_point(line, field)) continue;
    const auto [first_match, end] = wanted.equal_range(decoded(field, buffer));
    if (first_match == end) continue;
    // ID parent major:minor: the third field.
    const std::size_t first = line.find(' ');
    const std::size_t second = line.find(' ', first + 1);
    const std::size_t third = line.find(' ', second + 1);
    const auto device = parse_device(line.substr(second + 1, third - second - 1));
    if (!device) continue;
    for (auto it = first_match; it != end; ++it) devices[it->second] = device;
  }
  return devices;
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

std::vector<MountEntry> parse_mountinfo(std::string_view table) {
  std::vector<MountEntry> entries;
  std::vector<std::string_view> fields;
  std::string buffer;
  while (!table.empty()) {
    const std::size_t newline = table.find('\n');
    std::string_view line = table.substr(0, newline);
    table.remove_prefix(newline == std::string_view::npos ? table.size() : newline + 1);
    fields.clear();
    while (true) {
      const std::size_t space = line.find(' ');
      fields.push_back(line.substr(0, space));
      if (space == std::string_view::npos) break;
      line.remove_prefix(space + 1);
    }
    // ID parent major:minor root mount-point options [optional...] - type source [super-options]
    const auto dash = std::find(fields.begin() + std::min<std::size_t>(fields.size(), 6), fields.end(), "-");
    if (dash == fields.end() || fields.end() - dash < 3) continue;
    MountEntry entry;
    entry.mount_point = decoded(fields[4], buffer);
    entry.fstype = decoded(*(dash + 1), buffer);
    entry.source = decoded(*(dash + 2), buffer);
    entry.device = fields[2];
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace orvex::host
