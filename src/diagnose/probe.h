// A CSI Identity Probe of the driver's socket, as the kubelet's liveness
// sidecar makes it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace orvex::diagnose {

// nullopt when the driver at `endpoint` (unix://...) answered Probe within
// `deadline` and did not say it is not ready; otherwise what went wrong.
std::optional<std::string> probe_driver(const std::string& endpoint, std::chrono::milliseconds deadline);

}  // namespace orvex::diagnose
