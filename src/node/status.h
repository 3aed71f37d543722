// How a mount-layer failure reaches the kubelet: one status code per kind of
// failure, the error's text as the message, nothing else.
#pragma once

#include <grpcpp/support/status.h>

#include <cstddef>
#include <string>

#include "mounter/mount_error.h"

namespace orvex::node {

grpc::Status to_status(mounter::MountError&& error);

// The strictest common gRPC client drops a status whose metadata passes
// 8 KiB and reports a different failure instead; messages stay well inside.
inline constexpr std::size_t max_message_bytes = 4096;

// `text` cut at a character past max_message_bytes, with its whole size.
std::string bounded_message(std::string text);

}  // namespace orvex::node
