// The host's questions about mounts against the kernel's own table, with real
// mounts: hostile names, symbolic links, nested and stacked mounts, and FUSE
// mounts whose program never answers. All of it in a mount namespace of this
// program's own, so nothing here is seen outside it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/mount_table.h"
#include "host/system_host.h"
#include "test_support.h"

namespace orvex::host {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Entered before main, while the program still has one thread (unshare
// refuses a process with more): 0, or why not.
const int private_namespace = [] {
  if (::unshare(CLONE_NEWNS) != 0) return errno;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  return 0;
}();

void mount_tmpfs(const std::string& at) {
  ASSERT_EQ(::mount("orvex-test", at.c_str(), "tmpfs", 0, "size=1m"), 0) << at << ": " << std::strerror(errno);
}

void bind_mount(const std::string& from, const std::string& to) {
  ASSERT_EQ(::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr), 0) << to << ": " << std::strerror(errno);
}

std::string table() { return std::get<std::string>(SystemHost().mountinfo()); }

// A FUSE mount whose program never answers: the device is mounted but never
// read, so every request to the mount waits until the connection closes.
class SilentFuse {
 public:
  explicit SilentFuse(std::string at) : at_(std::move(at)), fd_(::open("/dev/fuse", O_RDWR | O_CLOEXEC)) {
    const std::string options = "fd=" + std::to_string(fd_) + ",rootmode=40000,user_id=0,group_id=0";
    mounted_ = fd_ >= 0 && ::mount("orvex-test", at_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    error_ = mounted_ ? 0 : errno;
  }
  SilentFuse(const SilentFuse&) = delete;
  SilentFuse& operator=(const SilentFuse&) = delete;
  // Requests still waiting fail, and so does every later one: a dead mount.
  ~SilentFuse() {
    close_connection();
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }

  bool mounted() const { return mounted_; }
  std::string why_not() const { return std::strerror(error_); }
  void close_connection() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  const std::string at_;
  int fd_;
  bool mounted_ = false;
  int error_ = 0;
};

class HostMounts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (private_namespace != 0) GTEST_SKIP() << "no private mount namespace: " << std::strerror(private_namespace);
    // Everything below lives on this one mount, and goes with it.
    mount_tmpfs(dir.path());
    base_mounted = true;
  }
  void TearDown() override {
    if (base_mounted) ::umount2(dir.path().c_str(), MNT_DETACH);
  }

  // The same question to both ways of answering it, and to the table itself;
  // how many are mounted.
  int expect_table_answers(const Strings& targets) {
    const std::string text = table();
    std::vector<bool> expected;
    for (const auto& target : targets) expected.push_back(is_mounted(text, target));
    for (SystemHost* host : {&kernel, &table_alone}) {
      const auto together = host->mounted_at(targets);
      if (!std::holds_alternative<std::vector<bool>>(together)) {
        ADD_FAILURE() << to_string(std::get<IoError>(together));
        return 0;
      }
      for (std::size_t i = 0; i < targets.size(); ++i) {
        EXPECT_EQ(std::get<std::vector<bool>>(together)[i], expected[i])
            << (host == &kernel ? "kernel: " : "table: ") << quoted(targets[i]);
        const auto alone = host->mounted_at({targets[i]});
        EXPECT_EQ(std::get<std::vector<bool>>(alone).front(), expected[i]) << "alone: " << quoted(targets[i]);
      }
    }
    return static_cast<int>(std::count(expected.begin(), expected.end(), true));
  }

  static std::string quoted(const std::string& path) {
    std::string out = "\"";
    for (const unsigned char c : path) {
      if (c < 0x20 || c >= 0x7f || c == '\\') {
        char code[8];
        std::snprintf(code, sizeof code, "\\x%02x", c);
        out += code;
      } else {
        out += static_cast<char>(c);
      }
    }
    return out + "\"";
  }

  test_support::TempDir dir;
  bool base_mounted = false;
  SystemHost kernel;
  SystemHost table_alone{64, SystemHost::MountAnswers::table};
};

TEST_F(HostMounts, TheKernelAnswersWhereItCan) {
  // Linux 5.12 and later; the table answers alone elsewhere.
  if (!kernel.kernel_answers()) GTEST_SKIP() << "this kernel cannot answer without the table";
  EXPECT_FALSE(table_alone.kernel_answers());
  const std::string made = dir / "made";
  ASSERT_EQ(::mkdir(made.c_str(), 0755), 0);
  mount_tmpfs(made);
  // Paths the kernel has not looked up yet among them.
  expect_table_answers({"/", "/proc", dir.path(), made, dir / "missing", made + "/a/b", "/proc/1/task"});
  EXPECT_EQ(kernel.TEST_table_reads(), 0u);
  // Only the table can say that a path no mount point has is not one.
  expect_table_answers({made + "/", dir.path() + "//made"});
  EXPECT_EQ(kernel.TEST_table_reads(), 3u);  // once for both together, once for each alone
}

// Random trees of hostile names, with links and mounts among them; every
// path in them, and variants that do not name them exactly, gets the same
// answer from the kernel as from the table.
TEST_F(HostMounts, AnswersAreTheTablesOnHostilePaths) {
  const Strings names = {"a",           "b c",      "new\nline", "tab\there", "back\\slash", "oct\\040al",
                         "\xff\xfe\x80", "caf\xc3\xa9", " lead",   "trail ",   "x (deleted)", "-dash"};
  for (unsigned seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    const std::string root = dir / ("tree" + std::to_string(seed));
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    const std::string file = root + ".file";
    test_support::write_file(file, "y");
    Strings dirs = {root};
    Strings paths = {root};
    Strings links;
    // Parents before children, so that no mount is hidden under a later one.
    for (int step = 0; step < 40; ++step) {
      const std::string parent = dirs[pick(dirs.size())];
      const std::string path = parent + "/" + names[pick(names.size())];
      struct stat st;
      if (::lstat(path.c_str(), &st) == 0) continue;
      switch (pick(8)) {
        case 0: {  // a link to somewhere in the tree, or nowhere
          const std::string to = pick(3) == 0 ? std::string("../nowhere") : dirs[pick(dirs.size())];
          ASSERT_EQ(::symlink(to.c_str(), path.c_str()), 0);
          links.push_back(path);
          paths.push_back(path);
          continue;
        }
        case 1: {  // a file, and sometimes one bound onto it
          test_support::write_file(path, "x");
          if (pick(2) == 0) bind_mount(file, path);
          paths.push_back(path);
          continue;
        }
        default:
          ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
      }
      switch (pick(5)) {
        case 0:
          mount_tmpfs(path);
          if (pick(2) == 0) mount_tmpfs(path);  // stacked
          break;
        case 1:
          bind_mount(dirs[pick(dirs.size())], path);  // its contents come along, mounts below excluded
          break;
        default:
          break;
      }
      dirs.push_back(path);
      paths.push_back(path);
    }
    Strings targets;
    for (const auto& path : paths) {
      targets.push_back(path);
      targets.push_back(path + "/");
      targets.push_back(path + "/.");
      targets.push_back(path + "/missing");
      const std::size_t slash = path.rfind('/');
      targets.push_back(path.substr(0, slash) + "//" + path.substr(slash + 1));
      targets.push_back(path.substr(0, slash) + "/./" + path.substr(slash + 1));
      targets.push_back(path + "/../" + path.substr(slash + 1));
    }
    // Through a link to a directory: the mounts below it are in the table
    // under the directory's own path alone.
    for (const auto& link : links) {
      for (const auto& path : paths) {
        if (path != root) targets.push_back(link + path.substr(root.size()));
      }
    }
    // Mounts at hostile names among them, not only the plain ones.
    EXPECT_GE(expect_table_answers(targets), 4);
  }
}

// The one place where the two differ: a mount hidden under a later mount on
// one of its parents is still in the table, but no path reaches it.
TEST_F(HostMounts, AMountHiddenUnderALaterOneIsNotAtItsPath) {
  if (!kernel.kernel_answers()) GTEST_SKIP() << "this kernel cannot answer without the table";
  const std::string parent = dir / "parent";
  const std::string hidden = parent + "/hidden";
  ASSERT_EQ(::mkdir(parent.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(hidden.c_str(), 0755), 0);
  mount_tmpfs(hidden);
  mount_tmpfs(parent);
  EXPECT_EQ(std::get<std::vector<bool>>(table_alone.mounted_at({hidden})), std::vector<bool>{true});
  EXPECT_EQ(std::get<std::vector<bool>>(kernel.mounted_at({hidden})), std::vector<bool>{false});
}

TEST_F(HostMounts, NoQuestionWaitsForAMountThatDoesNotAnswer) {
  const std::string silent = dir / "silent";
  ASSERT_EQ(::mkdir(silent.c_str(), 0755), 0);
  const SilentFuse fuse(silent);
  if (!fuse.mounted()) GTEST_SKIP() << "no FUSE mount: " << fuse.why_not();
  // Its root is known without it: no need for the table.
  EXPECT_EQ(std::get<std::vector<bool>>(kernel.mounted_at({silent, dir.path()})), (std::vector<bool>{true, true}));
  EXPECT_EQ(kernel.TEST_table_reads(), kernel.kernel_answers() ? 0u : 1u);
  // Paths inside it need its program to be walked: they are left to the
  // table after a short wait.
  expect_table_answers({silent, silent + "/inside", silent + "/in/side", dir.path()});
}

TEST_F(HostMounts, ProbesAnswerHungDeadAndUnknown) {
  const std::string silent = dir / "silent";
  const std::string other = dir / "other";
  ASSERT_EQ(::mkdir(silent.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
  SilentFuse fuse(silent);
  if (!fuse.mounted()) GTEST_SKIP() << "no FUSE mount: " << fuse.why_not();
  SystemHost host(1);

  EXPECT_EQ(host.probe(silent, 50ms).state, Liveness::State::hung);
  // Its stat still waits: the next probe of the mount does not start another.
  EXPECT_EQ(host.probe(silent, 10s).state, Liveness::State::hung);
  // A directory is not made where such a mount stands, and the question
  // whether one is there does not wait either.
  const auto made = host.make_directories(silent, 10s);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->code, ETIMEDOUT);
  // The one probe that may wait is waiting: no other can be made.
  EXPECT_EQ(host.probe(other, 10s).state, Liveness::State::unknown);

  // Its program gone: the waiting stat fails, and so does every later one.
  fuse.close_connection();
  Liveness after;
  do {
    after = host.probe(silent, 10s);
  } while (after.state == Liveness::State::hung);
  EXPECT_EQ(after.state, Liveness::State::dead);
  EXPECT_EQ(after.error, ENOTCONN);
  EXPECT_EQ(host.probe(other, 10s).state, Liveness::State::live);
}

// A stat stuck on a mount that has since been replaced at the same path says
// nothing about the new mount.
TEST_F(HostMounts, ProbeOfANewMountIsNotHeldByAStatStuckOnTheOldOne) {
  const std::string target = dir / "target";
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  SilentFuse old(target);
  if (!old.mounted()) GTEST_SKIP() << "no FUSE mount: " << old.why_not();
  SystemHost host;
  // Without openat2 (before Linux 5.12, or under qemu-user) no mount can be
  // named without the table, and probes wait by path alone.
  if (!host.kernel_answers()) GTEST_SKIP() << "the kernel cannot name the mount at a path here";
  ASSERT_EQ(host.probe(target, 50ms).state, Liveness::State::hung);

  ASSERT_EQ(::umount2(target.c_str(), MNT_DETACH), 0);
  mount_tmpfs(target);

  EXPECT_EQ(host.probe(target, 10s).state, Liveness::State::live);
  EXPECT_EQ(std::get<std::vector<bool>>(host.mounted_at({target})), std::vector<bool>{true});
  EXPECT_EQ(::umount2(target.c_str(), MNT_DETACH), 0);
}

using Devices = std::vector<std::optional<std::uint64_t>>;

Devices devices_of(SystemHost& host, const Strings& paths) {
  auto answer = host.mount_devices(paths);
  if (auto* error = std::get_if<IoError>(&answer)) {
    ADD_FAILURE() << to_string(*error);
    return Devices(paths.size());
  }
  return std::get<Devices>(answer);
}

// Bind mounts of one mount share its device, which tells them from any
// other mount; both ways of answering give what stat would.
TEST_F(HostMounts, BindMountsShareTheirMountsDevice) {
  const std::string shared = dir / "shared";
  const std::string other = dir / "other";
  const std::string plain = dir / "plain";
  Strings binds;
  for (const std::string& path : {shared, other, plain}) ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  mount_tmpfs(shared);
  mount_tmpfs(other);
  for (int i = 0; i < 3; ++i) {
    binds.push_back(dir / ("pod" + std::to_string(i)));
    ASSERT_EQ(::mkdir(binds.back().c_str(), 0755), 0);
    bind_mount(shared, binds.back());
  }
  const std::string of_other = dir / "of other";
  ASSERT_EQ(::mkdir(of_other.c_str(), 0755), 0);
  bind_mount(other, of_other);

  struct stat st;
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  const std::uint64_t device = st.st_dev;
  ASSERT_EQ(::stat(other.c_str(), &st), 0);
  const std::uint64_t other_device = st.st_dev;
  ASSERT_NE(device, other_device);
  const Strings paths = {shared, binds[0], binds[1], binds[2], of_other, other, plain, dir / "missing", plain + "/"};
  const Devices expected = {device, device, device, device, other_device, other_device, std::nullopt, std::nullopt,
                            std::nullopt};
  EXPECT_EQ(devices_of(kernel, paths), expected);
  EXPECT_EQ(devices_of(table_alone, paths), expected);
  EXPECT_EQ(kernel.TEST_table_reads(), 1u);  // for plain + "/", which only the table can answer

  // Unbound, a target has no mount; the others keep theirs.
  ASSERT_EQ(::umount2(binds[1].c_str(), MNT_DETACH), 0);
  EXPECT_EQ(devices_of(kernel, {binds[0], binds[1], binds[2]}), (Devices{device, std::nullopt, device}));
}

// A bind of a FUSE mount whose program never answers: its device is known
// without asking the program, through the bind as at the mount itself.
TEST_F(HostMounts, DevicesOfAMountThatDoesNotAnswerComeWithoutAsking) {
  const std::string silent = dir / "silent";
  const std::string bound = dir / "bound";
  ASSERT_EQ(::mkdir(silent.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(bound.c_str(), 0755), 0);
  SilentFuse fuse(silent);
  if (!fuse.mounted()) GTEST_SKIP() << "no FUSE mount: " << fuse.why_not();
  bind_mount(silent, bound);
  const auto device = mount_device(table(), silent);
  ASSERT_TRUE(device.has_value());
  EXPECT_EQ(mount_device(table(), bound), device);
  EXPECT_EQ(devices_of(kernel, {silent, bound}), (Devices{device, device}));
  if (kernel.kernel_answers()) {
    EXPECT_EQ(kernel.TEST_table_reads(), 0u);
  }
  // Its program gone, the mounts stay until unmounted, devices and all.
  fuse.close_connection();
  EXPECT_EQ(devices_of(kernel, {silent, bound}), (Devices{device, device}));
  EXPECT_EQ(::umount2(bound.c_str(), MNT_DETACH), 0);
}

// A mount inside a tree is not entered, and the tree stays whole.
TEST_F(HostMounts, ATreeWithAMountInsideStays) {
  SystemHost host;
  const std::string tree = dir / "tree";
  const std::string inner = tree + "/a/mounted";
  std::filesystem::create_directories(inner);
  mount_tmpfs(inner);
  ASSERT_EQ(::mkdir((inner + "/inside").c_str(), 0755), 0);
  host.remove_empty_tree(tree);
  EXPECT_TRUE(std::filesystem::is_directory(inner + "/inside"));
  ASSERT_EQ(::umount2(inner.c_str(), MNT_DETACH), 0);
  // A bind of the same file system is a mount all the same.
  const std::string elsewhere = dir / "elsewhere";
  std::filesystem::create_directories(elsewhere + "/inside");
  bind_mount(elsewhere, inner);
  host.remove_empty_tree(tree);
  EXPECT_TRUE(std::filesystem::is_directory(elsewhere + "/inside"));
  ASSERT_EQ(::umount2(inner.c_str(), MNT_DETACH), 0);
  // And the root of a mount is not ours to empty.
  mount_tmpfs(tree);
  std::filesystem::create_directories(tree + "/x");
  host.remove_empty_tree(tree);
  EXPECT_TRUE(std::filesystem::is_directory(tree + "/x"));
  ASSERT_EQ(::umount2(tree.c_str(), MNT_DETACH), 0);
  host.remove_empty_tree(tree);
  EXPECT_FALSE(std::filesystem::exists(tree));
}

}  // namespace
}  // namespace orvex::host
