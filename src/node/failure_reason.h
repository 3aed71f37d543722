// Why a publish failed, as the metrics count it: one reason per kind of
// mount-layer failure.
#pragma once

#include "metrics/metrics.h"
#include "mounter/mount_error.h"

namespace orvex::node {

// Only the launch runs a host command whose failure a publish returns, so a
// HostCommand is a failed launch.
metrics::MountFailure failure_reason(const mounter::MountError& error);

}  // namespace orvex::node
