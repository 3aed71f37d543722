#pragma once

#include <string_view>

namespace orvex::mounter {

// True when a line of `table` (mountinfo format) has exactly `target` as its
// mount point, after undoing the kernel's octal escapes. Bytes are compared
// as they are: no normalisation, no encoding check.
bool is_mounted(std::string_view table, std::string_view target);

}  // namespace orvex::mounter
