// Mounts that several targets share: the digest that decides which
// publishes may share one mount program (and names its unit and directory),
// and the question which other targets are bound to a shared mount.
//
// Two publishes share a program only when everything that reaches it or its
// unit is the same, so a pod gets exactly the mount it would have had alone.
// Unit names are world-readable on the node: secrets enter the digest only
// through HMAC-SHA256 keyed with the node's key (Host::node_key), so nobody
// who reads a name can test a guess of a secret against it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/host.h"
#include "mounter/publish.h"
#include "systemd/unit_limits.h"

namespace orvex::mounter {

// Everything that reaches a shared mount program or its unit.
struct ShareInputs {
  // Its volume id, attributes, secrets and read-only flag; its target path
  // is no input (every target of a digest is one pod's directory of
  // `volume`). Attributes that identify the pod rather than the mount are
  // left out: csi.storage.k8s.io/pod.*, csi.storage.k8s.io/serviceAccount.name,
  // csi.storage.k8s.io/ephemeral, and shareMount itself. Any other attribute
  // the kubelet adds under csi.storage.k8s.io/ (service account tokens) is
  // taken in with the secrets.
  const PublishParams& params;
  // The kubelet's volume directory name (the PersistentVolume's name), read
  // from the target (kubelet::kubelet_target).
  std::string_view volume;
  // The unit's bounds after the volume's overrides, and whether it is
  // confined after the volume's hardenUnit: what the unit will get.
  const systemd::UnitLimits& limits;
  bool confined = false;
  // The mount program's path.
  std::string_view program;
};

// share_digest_length (32) lowercase hex digits: the first 16 bytes of
// SHA-256 over a length-prefixed encoding of the inputs, in which the secrets
// stand only as their HMAC-SHA256 under `node_key`. Equal inputs and key give
// equal digests, in any process and any version that keeps this encoding;
// inputs that differ in anything that is an input give different ones. Pure.
std::string share_digest(const ShareInputs& inputs, std::string_view node_key);

// The targets of `volume` other than `except` whose mount is on `device`
// (Host::mount_devices): the pods' directories
// kubelet::target_path(kubelet_dir, <pod uid>, volume) for every pod uid in
// kubelet::pods_directory(kubelet_dir), asked about in one mount_devices
// call. Bind mounts of one mount share its device, so these are the targets
// bound to the shared mount on `device`. Costs a listing of the pods and of
// each pod's CSI volumes, and one question about the pods that have
// `volume`, never a read of the mount table where the kernel can answer. The error of the listing or of the question.
std::variant<std::vector<std::string>, IoError> other_targets(host::Host& host, std::string_view kubelet_dir,
                                                              std::string_view volume, std::uint64_t device,
                                                              std::string_view except);

}  // namespace orvex::mounter
