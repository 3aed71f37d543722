/*
 * Builds and parses the two shapes of unit name: unit_name turns a target into the prefix, a
 * readable ASCII form, "-" and a 64-bit FNV-1a hash, and the other functions check or make names
 * of either shape. The parsers accept a name with or without ".service", which unit_name itself
 * never appends.
 */
#include "mounter/unit_name.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "util/utf8.h"

namespace orvex::mounter {
namespace {

constexpr std::string_view service_suffix = ".service";
// Sixteen hex digits print all 64 bits of the hash, so the zero-padded %016llx below fills exactly
// this many.
constexpr std::size_t hash_digits = 16;

// 254, less the prefix, "-", the hash and ".service". systemd takes unit
// names of up to 255 characters, but journald (252) drops the output of a
// unit whose name is exactly that long, and the journal is where an operator
// learns why a mount failed.
constexpr std::size_t max_readable_length = 254 - unit_prefix.size() - 1 - hash_digits - service_suffix.size();

bool kept(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
}

std::string_view strip_dashes(std::string_view text) {
  while (!text.empty() && text.back() == '-') text.remove_suffix(1);
  while (!text.empty() && text.front() == '-') text.remove_prefix(1);
  return text;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::string unit_name(std::string_view target) {
  std::string readable;
  readable.reserve(target.size());
  // Walks UTF-8 characters, not bytes, so a multibyte character becomes a single "-": "/pods/ä"
  // reads "-pods--" and strips to "pods".
  for (std::size_t pos = 0; pos < target.size();) {
    std::size_t len = 0;
    const char32_t c = utf8::decode(target, pos, len);
    readable += kept(c) ? static_cast<char>(c) : '-';
    pos += len;
  }
  // The result may be empty, as for the target "/", giving "orvex--" and the hash, which
  // unit_readable_part still accepts.
  std::string_view trimmed = strip_dashes(readable);
  // Cut where the name would reach the limit above; the hash over the whole
  // target keeps shortened names apart.
  if (trimmed.size() > max_readable_length) trimmed = strip_dashes(trimmed.substr(0, max_readable_length));

  // Hashes the raw bytes of the whole target, not the readable form, so targets whose readable
  // forms match still get different names.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char byte : target) {
    hash ^= static_cast<unsigned char>(byte);
    hash *= 0x100000001b3ULL;
  }
  char digits[hash_digits + 1];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));

  std::string name(unit_prefix);
  name += trimmed;
  name += '-';
  name += digits;
  return name;
}

std::optional<std::string_view> unit_readable_part(std::string_view name) {
  if (name.ends_with(service_suffix)) name.remove_suffix(service_suffix.size());
  // Rejects names too short to hold the prefix, a "-" and the hash before the indexing below.
  if (!name.starts_with(unit_prefix) || name.size() < unit_prefix.size() + 1 + hash_digits) return std::nullopt;
  const std::string_view hash = name.substr(name.size() - hash_digits);
  if (name[name.size() - hash_digits - 1] != '-') return std::nullopt;
  for (const char c : hash) {
    if (!is_hex_digit(c)) return std::nullopt;
  }
  const std::string_view readable = name.substr(unit_prefix.size(), name.size() - unit_prefix.size() - hash_digits - 1);
  for (const char c : readable) {
    if (!kept(static_cast<unsigned char>(c)) && c != '-') return std::nullopt;
  }
  return readable;
}

bool has_unit_name_characters(std::string_view name) {
  for (const char c : name) {
    if (!kept(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return true;
}

bool is_share_digest(std::string_view text) {
  // Uppercase hex is refused, since is_hex_digit takes only lowercase.
  return text.size() == share_digest_length && std::all_of(text.begin(), text.end(), is_hex_digit);
}

std::string shared_unit_name(std::string_view digest) {
  std::string name(shared_unit_prefix);
  name += digest;
  return name;
}

std::optional<std::string_view> shared_unit_digest(std::string_view name) {
  if (name.ends_with(service_suffix)) name.remove_suffix(service_suffix.size());
  if (!name.starts_with(shared_unit_prefix)) return std::nullopt;
  name.remove_prefix(shared_unit_prefix.size());
  if (!is_share_digest(name)) return std::nullopt;
  return name;
}

}  // namespace orvex::mounter
