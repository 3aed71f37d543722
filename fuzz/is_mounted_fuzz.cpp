// is_mounted, mount_device and parse_mountinfo against a small model of the kernel: the
// input names a target and the mount points of a table; the table is written
// the way the kernel writes /proc/self/mountinfo (space, tab, newline and
// backslash as \ooo; every other line without its super options, as an older
// kernel may), the target must be found exactly when it is one of the mount
// points, with the device of the last line that has it, and the parser must
// give back every mount point, in order. The raw
// input is also read as a table, where only the absence of a fault counts.
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "host/mount_table.h"
#include "records.h"

namespace {

std::string kernel_escaped(std::string_view path) {
  std::string out;
  for (const char c : path) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      char octal[5];
      std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned char>(c));
      out += octal;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using orvex::fuzz::check;
  const std::string raw(reinterpret_cast<const char*>(data), size);
  const std::string first_line = raw.substr(0, raw.find('\n'));
  // A device is read only from a line that has the mount point.
  check(!orvex::host::mount_device(raw, first_line) || orvex::host::is_mounted(raw, first_line),
        "mount_device finds a mount that is_mounted does not");
  (void)orvex::host::parse_mountinfo(raw);

  // Record 0 is the target, the rest are mount points; the kernel never
  // lists an empty one.
  std::vector<std::string> parts = orvex::fuzz::records(data, size);
  const std::string target = parts.front();
  parts.erase(parts.begin());
  std::erase(parts, std::string());
  std::string table;
  int id = 20;
  std::optional<std::uint64_t> device;
  std::vector<std::string> devices;  // each line's major:minor, as the table shows it
  for (const std::string& point : parts) {
    // Devices the kernel can write: minor numbers up to 20 bits, majors up to 12.
    const unsigned minor_number = static_cast<unsigned>(id) * 40503u % (1u << 20);
    const unsigned major_number = static_cast<unsigned>(id) % 4096u;
    table += std::to_string(id) + " 1 " + std::to_string(major_number) + ":" + std::to_string(minor_number) + " / " +
             kernel_escaped(point) + " rw,relatime shared:1 - tmpfs tmpfs" + (id % 2 == 0 ? " rw,size=1024k\n" : "\n");
    if (point == target) device = makedev(major_number, minor_number);
    devices.push_back(std::to_string(major_number) + ":" + std::to_string(minor_number));
    ++id;
  }
  const bool listed = std::find(parts.begin(), parts.end(), target) != parts.end();
  check(orvex::host::is_mounted(table, target) == listed, "is_mounted disagrees with the model");
  check(orvex::host::mount_device(table, target) == device, "mount_device disagrees with the model");
  const auto entries = orvex::host::parse_mountinfo(table);
  bool same = entries.size() == parts.size();
  for (std::size_t i = 0; same && i < parts.size(); ++i) {
    same = entries[i] == orvex::host::MountEntry{parts[i], "tmpfs", "tmpfs", devices[i]};
  }
  check(same, "parse_mountinfo disagrees with the model");
  return 0;
}
