// The kubelet's layout of a pod's CSI volume target path, the one owner of
// that format: <kubelet dir>/pods/<pod uid>/volumes/kubernetes.io~csi/<volume>/mount.
// Read from the path itself, and back from the unit name made for such a path.
// Also where the driver keeps the mounts that several targets share, inside
// the kubelet directory: <kubelet dir>/plugins/csi.orvex.io/shared/<digest>.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::kubelet {

struct KubeletTarget {
  std::string pod_uid;
  std::string volume;
  bool operator==(const KubeletTarget&) const = default;
};

// Read from a target path; nullopt when the path is not laid out that way.
std::optional<KubeletTarget> kubelet_target(std::string_view path);

// Read back from a unit name made by unit_name for a kubelet target path. Pod
// UIDs and volume names survive the name's readable form whole (they are made
// of letters, digits, "-" and "."); only the kubelet directory does not.
// nullopt when the name does not hold that layout (or was shortened).
std::optional<KubeletTarget> kubelet_target_of_unit(std::string_view unit);

// The pods directory of the kubelet directory `kubelet_dir`.
std::string pods_directory(std::string_view kubelet_dir);

// The directory of pod `pod_uid` that holds one directory per CSI volume.
std::string csi_volumes_directory(std::string_view kubelet_dir, std::string_view pod_uid);

// Where the kubelet puts volume `volume` of pod `pod_uid`.
std::string target_path(std::string_view kubelet_dir, std::string_view pod_uid, std::string_view volume);

// The directory that holds one directory per shared mount; the DaemonSet
// mounts it with Bidirectional propagation.
std::string shared_root(std::string_view kubelet_dir);

// Where the shared mount of `digest` (mounter::is_share_digest) is mounted.
std::string shared_directory(std::string_view kubelet_dir, std::string_view digest);

// The directories whose mounts the driver must see as the host does, and
// whose own mounts the host must see: the pods directory (the targets) and
// the shared root. The DaemonSet mounts each at its host path with
// Bidirectional propagation; `orvex-csi-inspect check` compares exactly
// these.
std::vector<std::string> propagated_directories(std::string_view kubelet_dir);

}  // namespace orvex::kubelet
