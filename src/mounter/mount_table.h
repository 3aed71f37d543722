#pragma once

#include <functional>
#include <string_view>

namespace orvex::mounter {

// True when a line of `table` (mountinfo format) has exactly `target` as its
// mount point, after undoing the kernel's octal escapes. Bytes are compared
// as they are: no normalisation, no encoding check.
bool is_mounted(std::string_view table, std::string_view target);

// Calls `visit` with the mount point of each line of `table` in order, escapes
// undone, skipping the lines that is_mounted skips. The view is valid only
// during the call.
void for_each_mount_point(std::string_view table, const std::function<void(std::string_view)>& visit);

}  // namespace orvex::mounter
