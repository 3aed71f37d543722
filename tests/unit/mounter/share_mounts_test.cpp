// other_targets on real bind mounts, in a mount namespace of this program's
// own, so nothing here is seen outside it.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/system_host.h"
#include "kubelet/target.h"
#include "mounter/share.h"
#include "test_support.h"

namespace orvex::mounter {
namespace {

// Entered before main, while the program still has one thread (unshare
// refuses a process with more): 0, or why not.
const int private_namespace = [] {
  if (::unshare(CLONE_NEWNS) != 0) return errno;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  return 0;
}();

TEST(OtherTargetsOnTheNode, AreTheBindsOfTheSharedMount) {
  if (private_namespace != 0) GTEST_SKIP() << "no private mount namespace: " << std::strerror(private_namespace);
  const test_support::TempDir kubelet;
  // Everything below lives on this one mount, and goes with it.
  ASSERT_EQ(::mount("orvex-test", kubelet.path().c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{kubelet.path()};

  const std::string shared = kubelet::shared_directory(kubelet.path(), std::string(32, 'a'));
  std::filesystem::create_directories(shared);
  ASSERT_EQ(::mount("orvex-shared", shared.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  std::vector<std::string> targets;
  for (const char* uid : {"a", "b", "c", "d"}) {
    targets.push_back(kubelet::target_path(kubelet.path(), uid, "pv-a"));
    std::filesystem::create_directories(targets.back());
  }
  for (int i : {0, 1}) {
    ASSERT_EQ(::mount(shared.c_str(), targets[i].c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  }
  // A mount of its own (an older driver's), and nothing at the last.
  ASSERT_EQ(::mount("orvex-own", targets[2].c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  struct stat st;
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);

  host::SystemHost node;
  const auto found = other_targets(node, kubelet.path(), "pv-a", st.st_dev, targets[0]);
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(found)) << to_string(std::get<IoError>(found));
  EXPECT_EQ(std::get<std::vector<std::string>>(found), std::vector<std::string>{targets[1]});
  if (node.kernel_answers()) {
    EXPECT_EQ(node.TEST_table_reads(), 0u);
  }
}

}  // namespace
}  // namespace orvex::mounter
