#include "kubelet/target.h"

#include <vector>

#include "mounter/unit_name.h"

namespace orvex::kubelet {
namespace {

constexpr std::string_view csi_plugin_dir = "kubernetes.io~csi";

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

std::optional<KubeletTarget> kubelet_target(std::string_view path) {
  const std::vector<std::string_view> parts = split(path, '/');
  const std::size_t n = parts.size();
  if (n < 7 || parts[n - 1] != "mount" || parts[n - 3] != csi_plugin_dir || parts[n - 4] != "volumes" ||
      parts[n - 6] != "pods" || parts[n - 5].empty() || parts[n - 2].empty()) {
    return std::nullopt;
  }
  return KubeletTarget{std::string(parts[n - 5]), std::string(parts[n - 2])};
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
  const std::size_t at_volumes = readable.rfind(volumes);
  if (at_volumes == std::string::npos) return std::nullopt;
  const std::size_t at_pods = readable.rfind(pods, at_volumes);
  if (at_pods == std::string::npos) return std::nullopt;
  const std::size_t uid_start = at_pods + pods.size();
  const std::size_t volume_start = at_volumes + volumes.size();
  if (uid_start >= at_volumes || volume_start + mount.size() >= readable.size()) return std::nullopt;
  return KubeletTarget{readable.substr(uid_start, at_volumes - uid_start),
                       readable.substr(volume_start, readable.size() - mount.size() - volume_start)};
}

}  // namespace orvex::kubelet
