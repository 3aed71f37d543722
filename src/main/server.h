// Serving: the gRPC server on an already bound Unix socket, until a shutdown
// signal, then a drain with no time limit.
#pragma once

#include <grpcpp/grpcpp.h>

#include <optional>
#include <string>
#include <vector>

#include "main/shutdown_signal.h"
#include "main/startup.h"

namespace orvex {

// Serves `services` (registered in this order) on the listening socket
// `listen_fd`, which this call owns and closes. Returns when the drain after
// a shutdown signal is over, or a failure of the server itself.
std::optional<Failure> serve(int listen_fd, const std::vector<grpc::Service*>& services, ShutdownSignal& signal);

}  // namespace orvex
