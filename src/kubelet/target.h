// The kubelet's layout of a pod's CSI volume target path, the one owner of
// that format: <kubelet dir>/pods/<pod uid>/volumes/kubernetes.io~csi/<volume>/mount.
// Read from the path itself, and back from the unit name made for such a path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace orvex::kubelet
