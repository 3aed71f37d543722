// The name of a target's transient unit: the one place that writes it and
// reads it back. A function of the target alone, so publish, unpublish, a
// restarted driver and the inspect tool all agree on it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvex::mounter {

// Every unit of ours begins so; systemctl and journalctl patterns use it.
inline constexpr std::string_view unit_prefix = "orvex-";

// unit_prefix + readable form of the target + "-" + 16 hex digits of the
// target's FNV-1a hash. The readable form keeps ASCII letters, digits, "."
// and "_", turns every other character into "-", drops leading and trailing
// "-", and is cut short so that the name stays within 254 characters with
// ".service" (systemd's limit is 255; journald drops the output of a unit
// named with exactly 255).
std::string unit_name(std::string_view target);

// The readable form inside a name that unit_name made (".service" allowed
// after it); nullopt for any other name.
std::optional<std::string_view> unit_readable_part(std::string_view name);

// Only characters that unit_name writes: no glob, no space, nothing that
// journalctl -u or systemctl would read as more than one unit.
bool has_unit_name_characters(std::string_view name);

// The unit of a mount that every target of one share digest uses: this
// prefix and the digest's 32 lowercase hex digits. unit_name never makes such
// a name (its names end in "-" and 16 hex digits), so the two kinds cannot be
// taken for each other, and both begin with unit_prefix.
inline constexpr std::string_view shared_unit_prefix = "orvex-shared-";
inline constexpr std::size_t share_digest_length = 32;
std::string shared_unit_name(std::string_view digest);

// The digest in a name that shared_unit_name made (".service" allowed after
// it); nullopt for any other name.
std::optional<std::string_view> shared_unit_digest(std::string_view name);

// 32 lowercase hex digits: the only form of a digest that names anything.
bool is_share_digest(std::string_view text);

}  // namespace orvex::mounter
