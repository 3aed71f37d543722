#include "mounter/share.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "kubelet/target.h"
#include "mounter/unit_name.h"

namespace orvex::mounter {
namespace {

constexpr std::string_view kubelet_prefix = "csi.storage.k8s.io/";

// What the kubelet adds to tell the pod, not the mount.
bool is_pod_information(std::string_view key) {
  return key.starts_with("csi.storage.k8s.io/pod.") || key == "csi.storage.k8s.io/serviceAccount.name" ||
         key == "csi.storage.k8s.io/ephemeral";
}

// Every field stands as its length (8 bytes, big-endian) and its bytes, so
// no two sequences of fields encode alike.
class Encoding {
 public:
  Encoding& field(std::string_view bytes) {
    count(bytes.size());
    text_.append(bytes);
    return *this;
  }
  Encoding& count(std::uint64_t n) {
    for (int shift = 56; shift >= 0; shift -= 8) text_ += static_cast<char>((n >> shift) & 0xFF);
    return *this;
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

using Digest = std::array<unsigned char, EVP_MAX_MD_SIZE>;

// The library fails only without memory, or without SHA-256 altogether.
[[noreturn]] void crypto_failed(const char* what) { throw std::runtime_error(std::string(what) + " failed"); }

std::string sha256(std::string_view data) {
  Digest out{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha256(), nullptr) != 1) crypto_failed("SHA-256");
  return std::string(reinterpret_cast<const char*>(out.data()), size);
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  Digest out{};
  unsigned int size = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), out.data(), &size) == nullptr) {
    crypto_failed("HMAC-SHA256");
  }
  return std::string(reinterpret_cast<const char*>(out.data()), size);
}

}  // namespace

std::string share_digest(const ShareInputs& inputs, std::string_view node_key) {
  const PublishParams& params = inputs.params;
  // The attributes, apart: those the kubelet adds (tokens) go with the
  // secrets. Each map is sorted, so the order they came in does not count.
  Encoding attributes;
  Encoding kubelet_attributes;
  std::uint64_t attribute_count = 0;
  std::uint64_t kubelet_count = 0;
  for (const auto& [key, value] : params.volume_context) {
    if (is_pod_information(key) || key == share_mount_attribute) continue;
    if (key.starts_with(kubelet_prefix)) {
      kubelet_attributes.field(key).field(value);
      ++kubelet_count;
    } else {
      attributes.field(key).field(value);
      ++attribute_count;
    }
  }
  Encoding keyed;
  keyed.count(params.secrets.size());
  for (const auto& [key, value] : params.secrets) keyed.field(key).field(value);
  keyed.count(kubelet_count).field(kubelet_attributes.text());

  // The first field names this encoding: a change to it must change every
  // digest rather than let two encodings meet.
  Encoding all;
  all.field("orvex-share-1").field(params.volume_id).field(inputs.volume).field(inputs.program);
  all.field(params.readonly ? "ro" : "rw").field(inputs.confined ? "confined" : "unconfined");
  for (const systemd::Bound& bound : systemd::bounds) all.field(bound.name).field(inputs.limits.*bound.member);
  all.count(attribute_count).field(attributes.text());
  all.field(hmac_sha256(node_key, keyed.text()));

  const std::string digest = sha256(all.text());
  std::string hex;
  hex.reserve(share_digest_length);
  for (std::size_t i = 0; i < share_digest_length / 2; ++i) {
    const auto byte = static_cast<unsigned char>(digest[i]);
    hex += "0123456789abcdef"[byte >> 4];
    hex += "0123456789abcdef"[byte & 0xF];
  }
  return hex;
}

std::variant<std::vector<std::string>, IoError> other_targets(host::Host& host, std::string_view kubelet_dir,
                                                              std::string_view volume, std::uint64_t device,
                                                              std::string_view except) {
  auto listed = host.list_directory(kubelet::pods_directory(kubelet_dir));
  if (auto* error = std::get_if<IoError>(&listed)) return std::move(*error);
  std::vector<std::string> targets;
  for (const std::string& pod_uid : std::get<std::vector<std::string>>(listed)) {
    // Only pods that have the volume's directory: most pods on a node do not,
    // and the kernel answers a path it has never walked only the slow way.
    auto volumes = host.list_directory(kubelet::csi_volumes_directory(kubelet_dir, pod_uid));
    if (auto* error = std::get_if<IoError>(&volumes)) return std::move(*error);
    const auto& names = std::get<std::vector<std::string>>(volumes);
    if (std::find(names.begin(), names.end(), volume) == names.end()) continue;
    std::string target = kubelet::target_path(kubelet_dir, pod_uid, volume);
    if (target != except) targets.push_back(std::move(target));
  }
  if (targets.empty()) return targets;
  auto devices = host.mount_devices(targets);
  if (auto* error = std::get_if<IoError>(&devices)) return std::move(*error);
  const auto& found = std::get<std::vector<std::optional<std::uint64_t>>>(devices);
  std::vector<std::string> bound;
  for (std::size_t i = 0; i < targets.size() && i < found.size(); ++i) {
    if (found[i] == device) bound.push_back(std::move(targets[i]));
  }
  return bound;
}

}  // namespace orvex::mounter
