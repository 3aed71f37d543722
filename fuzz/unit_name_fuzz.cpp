// unit_name: systemd's grammar for a unit name, at most 255 characters with
// ".service", and the same name for the same target.
#include "mounter/unit_name.h"
#include "records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using orvex::fuzz::check;
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  const std::string name = orvex::mounter::unit_name(target);
  check(name == orvex::mounter::unit_name(std::string(target)), "not deterministic");
  check(name.size() + 8 <= 255, "longer than 255 characters with .service");
  check(name.starts_with("orvex-"), "no orvex- prefix");
  // Plain names: ASCII letters, digits, ":", "-", "_", ".", "\"; ours use a subset.
  for (const char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '_' || c == '.';
    check(allowed, "a character outside systemd's unit-name alphabet");
  }
  const std::string_view hash = std::string_view(name).substr(name.size() - 16);
  check(name[name.size() - 17] == '-', "no dash before the hash");
  check(hash.find_first_not_of("0123456789abcdef") == std::string_view::npos, "the hash is not 16 hex digits");
  return 0;
}
