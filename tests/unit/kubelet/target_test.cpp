// The kubelet's target path layout, read from the path and from its unit name.
#include "kubelet/target.h"

#include <gtest/gtest.h>

#include <vector>

#include "mounter/unit_name.h"

namespace orvex::kubelet {
namespace {

// A fixed pod UID shared by every case, so expected KubeletTarget values can name it directly.
const std::string uid = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// The layout in full: <kubelet dir>/pods/<uid>/volumes/kubernetes.io~csi/<volume>/mount, with a
// dot inside the volume name that must stay part of it.
const std::string target = "/var/lib/kubelet/pods/" + uid + "/volumes/kubernetes.io~csi/pv-data.1/mount";

// Only the pods/<uid>/volumes/kubernetes.io~csi/<volume>/mount tail is read, so any prefix, even
// none, is accepted. A trailing slash, another plugin than csi, an empty uid or plugins in place
// of pods each give nullopt.
TEST(KubeletTarget, ReadsPodAndVolumeFromTheKubeletLayoutOnly) {
  struct Case {
    std::string path;
    std::optional<KubeletTarget> expected;
  };
  const std::vector<Case> cases = {
      {target, KubeletTarget{uid, "pv-data.1"}},
      {"/srv/k/pods/p1/volumes/kubernetes.io~csi/v/mount", KubeletTarget{"p1", "v"}},
      {"/pods/p1/volumes/kubernetes.io~csi/v/mount", KubeletTarget{"p1", "v"}},
      {"/var/lib/kubelet/pods/p1/volumes/kubernetes.io~csi/v/mount/", std::nullopt},
      {"/var/lib/kubelet/pods/p1/volumes/kubernetes.io~nfs/v/mount", std::nullopt},
      {"/var/lib/kubelet/pods//volumes/kubernetes.io~csi/v/mount", std::nullopt},
      {"/var/lib/kubelet/plugins/p1/volumes/kubernetes.io~csi/v/mount", std::nullopt},
      {"/mnt/data", std::nullopt},
      {"", std::nullopt},
  };
  // Streaming the path names the failing row.
  for (const auto& c : cases) EXPECT_EQ(kubelet_target(c.path), c.expected) << c.path;
}

// A path turned into a unit name by mounter::unit_name must still give back uid and volume, with
// or without the ".service" suffix.
TEST(KubeletTarget, SurvivesTheUnitNameOfAKubeletTarget) {
  // The list has a directory with a space, the empty one, and one that itself ends in pods/x; uid
  // and volume must still come from the tail.
  const std::vector<std::string> dirs = {"/var/lib/kubelet", "/srv/my kubelet", "", "/var/lib/kubelet/pods/x"};
  const std::vector<std::string> volumes = {"pv-data.1", "pvc-0a1b2c3d-4e5f-6789-abcd-ef0123456789", "v"};
  for (const auto& dir : dirs) {
    for (const auto& volume : volumes) {
      const std::string path = dir + "/pods/" + uid + "/volumes/kubernetes.io~csi/" + volume + "/mount";
      const std::string unit = mounter::unit_name(path);
      EXPECT_EQ(kubelet_target_of_unit(unit), (KubeletTarget{uid, volume})) << unit;
      EXPECT_EQ(kubelet_target_of_unit(unit + ".service"), (KubeletTarget{uid, volume})) << unit;
    }
  }
  EXPECT_EQ(kubelet_target_of_unit(mounter::unit_name("/mnt/data")), std::nullopt);
  // An empty uid between "pods-" and "-volumes" gives nullopt, as in the path form.
  EXPECT_EQ(kubelet_target_of_unit("orvex-pods--volumes-kubernetes.io-csi-v-mount-0123456789abcdef"), std::nullopt);
  // A name with another prefix than the driver's is not read as a kubelet target.
  EXPECT_EQ(kubelet_target_of_unit("other-pods-u-volumes-kubernetes.io-csi-v-mount-0123456789abcdef"), std::nullopt);
  // A name shortened to systemd's limit has lost its "-mount" end.
  const std::string long_path =
      "/var/lib/kubelet/pods/" + uid + "/volumes/kubernetes.io~csi/pv-" + std::string(250, 'x') + "/mount";
  // Reading what is left of such a name would give a wrong volume, so the result must be nullopt.
  EXPECT_EQ(kubelet_target_of_unit(mounter::unit_name(long_path)), std::nullopt);
}

// Paths from target_path are read back by kubelet_target, with and without a trailing slash on the
// directory.
TEST(KubeletTarget, PathsItMakesAreReadBack) {
  for (const std::string dir : {"/var/lib/kubelet", "/var/lib/kubelet/", "/srv/k", "/"}) {
    const std::string made = target_path(dir, uid, "pv-data.1");
    EXPECT_EQ(kubelet_target(made), (KubeletTarget{uid, "pv-data.1"})) << made;
    // For "/" the pods directory is "/pods", so the made path never starts with a doubled slash.
    EXPECT_TRUE(made.starts_with(pods_directory(dir) + "/")) << made;
  }
  EXPECT_EQ(target_path("/var/lib/kubelet", uid, "pv-data.1"), target);
  EXPECT_EQ(target_path("/", "p", "v"), "/pods/p/volumes/kubernetes.io~csi/v/mount");
  // A trailing slash on the directory is not repeated before plugins.
  EXPECT_EQ(shared_directory("/var/lib/kubelet/", "0123456789abcdef0123456789abcdef"),
            "/var/lib/kubelet/plugins/csi.orvex.io/shared/0123456789abcdef0123456789abcdef");
  EXPECT_EQ(shared_root("/"), "/plugins/csi.orvex.io/shared");
  // The two roots that propagated mounts live under: the pods directory and the shared root.
  EXPECT_EQ(propagated_directories("/var/lib/kubelet/"),
            (std::vector<std::string>{"/var/lib/kubelet/pods", "/var/lib/kubelet/plugins/csi.orvex.io/shared"}));
}

}  // namespace
}  // namespace orvex::kubelet
