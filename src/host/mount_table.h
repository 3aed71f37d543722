// The kernel's mount table (proc(5), mountinfo): the one reader of its lines
// and escapes, for the driver's waits and the inspect tool alike.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::host {

// True when a line of `table` has exactly `target` as its mount point, after
// undoing the kernel's octal escapes. Bytes are compared as they are: no
// normalisation, no encoding check.
bool is_mounted(std::string_view table, std::string_view target);

// The device of the mount whose mount point is exactly `target`, read from
// the third field ("major:minor", decimal) as makedev(major, minor): what
// stat gives as st_dev at the mount's root. Of stacked mounts, the last line
// (the one on top). nullopt when no line has that mount point; lines whose
// third field is not in that form are skipped.
std::optional<std::uint64_t> mount_device(std::string_view table, std::string_view target);

// mount_device for each of `targets`, in one pass over the table.
std::vector<std::optional<std::uint64_t>> mount_devices(std::string_view table, const std::vector<std::string>& targets);

// Calls `visit` with the mount point of each line of `table` in order, escapes
// undone, skipping the lines that is_mounted skips. The view is valid only
// during the call.
void for_each_mount_point(std::string_view table, const std::function<void(std::string_view)>& visit);

// One whole line of a mount table, its fields decoded.
struct MountEntry {
  std::string mount_point;
  std::string fstype;
  std::string source;
  // "major:minor" of the file system: bind mounts of one mount share it.
  std::string device;
  bool operator==(const MountEntry&) const = default;
};

// Every line that has all the fields up to the mount source, in order: six
// fields, any optional ones, "-", the type and the source; the super options
// after them may be missing. Lines with less are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view table);

}  // namespace orvex::host
