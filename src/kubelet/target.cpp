/*
 * Reads kubelet CSI target paths, and the unit names made for them, back into a pod UID and
 * volume, and builds those paths and the driver's shared-mount directories. kubelet_target peels
 * components off the end of a path and checks each fixed name in turn. kubelet_target_of_unit
 * searches a unit name's readable part backwards for the same markers. Every builder strips
 * trailing slashes from the kubelet directory, then appends fixed segments, each building on the
 * one before it.
 */
#include "kubelet/target.h"

#include <algorithm>

#include "mounter/unit_name.h"

namespace orvex::kubelet {
namespace {

constexpr std::string_view csi_plugin_dir = "kubernetes.io~csi";

// Takes the last "/"-separated component off `path`. Every publish reads its
// target, so this allocates nothing.
std::string_view last_component(std::string_view& path) {
  // With no slash, npos + 1 wraps to 0, so the whole path is the component and path becomes empty;
  // for "a/b", it returns "b" and leaves "a".
  const std::size_t slash = path.rfind('/');
  const std::string_view component = path.substr(slash + 1);
  path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  return component;
}

}  // namespace

std::optional<KubeletTarget> kubelet_target(std::string_view path) {
  // From the end: mount, <volume>, kubernetes.io~csi, volumes, <pod uid>,
  // pods, and at least the (maybe empty) kubelet directory before them.
  if (std::count(path.begin(), path.end(), '/') < 6) return std::nullopt;
  // Six slashes let the six calls below each remove one real component; whatever is left is the
  // kubelet directory.
  if (last_component(path) != "mount") return std::nullopt;
  const std::string_view volume = last_component(path);
  // Each call consumes a component, so these checks must run left to right, and a failing one
  // stops the rest.
  if (volume.empty() || last_component(path) != csi_plugin_dir || last_component(path) != "volumes") {
    return std::nullopt;
  }
  const std::string_view pod_uid = last_component(path);
  // The remainder, the kubelet directory, is never checked and may be empty.
  if (pod_uid.empty() || last_component(path) != "pods") return std::nullopt;
  return KubeletTarget{std::string(pod_uid), std::string(volume)};
}

std::optional<KubeletTarget> kubelet_target_of_unit(std::string_view unit) {
  const auto part = mounter::unit_readable_part(unit);
  if (!part) return std::nullopt;
  // A leading "-" lets a kubelet directory of "/" match like any other.
  const std::string readable = "-" + std::string(*part);
  constexpr std::string_view volumes = "-volumes-kubernetes.io-csi-";
  constexpr std::string_view pods = "-pods-";
  constexpr std::string_view mount = "-mount";
  if (!readable.ends_with(mount)) return std::nullopt;
  // rfind finds the last marker, so a kubelet directory that happens to contain the same text
  // cannot shift where the volume starts.
  const std::size_t at_volumes = readable.rfind(volumes);
  if (at_volumes == std::string::npos) return std::nullopt;
  // The search only looks at or before at_volumes, so the UID always lies between the two markers.
  const std::size_t at_pods = readable.rfind(pods, at_volumes);
  if (at_pods == std::string::npos) return std::nullopt;
  const std::size_t uid_start = at_pods + pods.size();
  const std::size_t volume_start = at_volumes + volumes.size();
  // Rejects an empty UID or an empty volume.
  if (uid_start >= at_volumes || volume_start + mount.size() >= readable.size()) return std::nullopt;
  // For "-pods-u1-volumes-kubernetes.io-csi-v1-mount": uid_start 6 and at_volumes 8 give "u1";
  // volume_start 35 and length 43 − 6 − 35 = 2 give "v1".
  return KubeletTarget{readable.substr(uid_start, at_volumes - uid_start),
                       readable.substr(volume_start, readable.size() - mount.size() - volume_start)};
}

namespace {

// "/" and "" both name the root: a kubelet directory of "/" must not make
// "//pods".
std::string without_trailing_slash(std::string_view dir) {
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  // "/" and "//" both become "", so pods_directory gives "/pods".
  return std::string(dir);
}

}  // namespace

std::string pods_directory(std::string_view kubelet_dir) { return without_trailing_slash(kubelet_dir) + "/pods"; }

std::string csi_volumes_directory(std::string_view kubelet_dir, std::string_view pod_uid) {
  std::string path = pods_directory(kubelet_dir);
  path += '/';
  path += pod_uid;
  path += "/volumes/";
  path += csi_plugin_dir;
  return path;
}

std::string target_path(std::string_view kubelet_dir, std::string_view pod_uid, std::string_view volume) {
  std::string path = csi_volumes_directory(kubelet_dir, pod_uid);
  path += '/';
  path += volume;
  path += "/mount";
  return path;
}

std::string shared_root(std::string_view kubelet_dir) {
  return without_trailing_slash(kubelet_dir) + "/plugins/csi.orvex.io/shared";
}

std::string shared_directory(std::string_view kubelet_dir, std::string_view digest) {
  return shared_root(kubelet_dir) + "/" + std::string(digest);
}

// The pods directory comes first, then the shared root.
std::vector<std::string> propagated_directories(std::string_view kubelet_dir) {
  return {pods_directory(kubelet_dir), shared_root(kubelet_dir)};
}

}  // namespace orvex::kubelet
