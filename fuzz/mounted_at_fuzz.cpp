// SystemHost::mounted_at against the kernel's own table, on real mounts: the
// input builds a small tree (directories, files, symbolic links, tmpfs and
// bind mounts, stacked or nested) under names of any bytes, then asks about
// paths in it; the answer found without the table must be the table's, and
// the table alone must answer the same, and mount_devices likewise, with the
// device the table gives (the one stat gives at the path: tmpfs and bind
// mounts of it report their superblock's). Needs root: it runs in a mount
// namespace of its own, on a tmpfs made afresh for each input.
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/mount_table.h"
#include "host/system_host.h"
#include "records.h"

namespace {

std::string base;

// One input's tree, detached and freed with everything mounted in it.
class Work {
 public:
  Work() : path_(base + "/w") { ok_ = ::mount("fuzz", path_.c_str(), "tmpfs", 0, "size=256k") == 0; }
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;
  ~Work() {
    if (ok_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool ok_ = false;
};

// A mount at `path` (where mount(2) takes it, links followed) would hide one
// below it: the one case where the answers differ by design, since such a
// mount stays in the table but no path reaches it.
bool would_hide_a_mount(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return true;
  const std::string prefix = std::string(real) + "/";
  std::free(real);
  bool below = false;
  const auto table = orvex::host::SystemHost(1, orvex::host::SystemHost::MountAnswers::table).mountinfo();
  if (!std::holds_alternative<std::string>(table)) return true;
  orvex::host::for_each_mount_point(std::get<std::string>(table),
                                    [&](std::string_view point) { below = below || point.starts_with(prefix); });
  return below;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Before any thread exists: unshare refuses a multi-threaded process.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::perror("mounted_at_fuzz needs root, for a private mount namespace");
    std::abort();
  }
  char pattern[] = "/tmp/orvex-mounted-at-fuzz-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  base = pattern;
  ::mkdir((base + "/w").c_str(), 0755);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using orvex::fuzz::check;
  static orvex::host::SystemHost kernel;
  static orvex::host::SystemHost table_alone(64, orvex::host::SystemHost::MountAnswers::table);
  const Work work;
  if (!work.ok()) return 0;

  // Each record: its first byte says what to make, the rest is a path below
  // the tree (slashes included, so names nest). Making may fail, as where a
  // parent is missing; the questions cover whatever was made.
  std::vector<std::string> asked = {work.path()};
  for (const std::string& record : orvex::fuzz::records(data, size)) {
    if (record.empty()) continue;
    const std::string path = work.path() + "/" + record.substr(1);
    asked.push_back(path);
    const char* at = path.c_str();
    switch (static_cast<unsigned char>(record[0]) % 6) {
      case 0:
        (void)::mkdir(at, 0755);
        break;
      case 1:
        (void)::mkdir(at, 0755);
        if (!would_hide_a_mount(path)) (void)::mount("fuzz", at, "tmpfs", 0, "size=64k");
        break;
      case 2:
        if (!would_hide_a_mount(path)) (void)::mount(work.path().c_str(), at, nullptr, MS_BIND, nullptr);
        break;
      case 3:
        (void)::symlink(work.path().c_str(), at);
        break;
      case 4:
        (void)::symlink("nowhere", at);
        break;
      case 5:
        if (const int fd = ::open(at, O_CREAT | O_WRONLY | O_CLOEXEC, 0644); fd >= 0) ::close(fd);
        break;
    }
  }
  const auto table = kernel.mountinfo();
  if (!std::holds_alternative<std::string>(table)) return 0;
  const auto fast = kernel.mounted_at(asked);
  const auto slow = table_alone.mounted_at(asked);
  check(std::holds_alternative<std::vector<bool>>(fast) && std::holds_alternative<std::vector<bool>>(slow),
        "mounted_at failed");
  const auto fast_devices = kernel.mount_devices(asked);
  const auto slow_devices = table_alone.mount_devices(asked);
  using Devices = std::vector<std::optional<std::uint64_t>>;
  check(std::holds_alternative<Devices>(fast_devices) && std::holds_alternative<Devices>(slow_devices),
        "mount_devices failed");
  for (std::size_t i = 0; i < asked.size(); ++i) {
    const bool listed = orvex::host::is_mounted(std::get<std::string>(table), asked[i]);
    check(std::get<std::vector<bool>>(fast)[i] == listed, "the kernel's answer is not the table's");
    check(std::get<std::vector<bool>>(slow)[i] == listed, "the table alone answers otherwise");
    const auto device = orvex::host::mount_device(std::get<std::string>(table), asked[i]);
    check(device.has_value() == listed, "the table's device disagrees with is_mounted");
    check(std::get<Devices>(fast_devices)[i] == device, "the kernel's device is not the table's");
    check(std::get<Devices>(slow_devices)[i] == device, "the table alone gives another device");
  }
  return 0;
}
