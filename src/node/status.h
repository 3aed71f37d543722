// How a mount-layer failure reaches the kubelet: one status code per kind of
// failure, the error's text as the message, nothing else.
#pragma once

#include <grpcpp/support/status.h>

#include "mounter/mount_error.h"

namespace orvex::node {

grpc::Status to_status(mounter::MountError&& error);

}  // namespace orvex::node
