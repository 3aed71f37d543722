// Start-up of the driver process: from a parsed configuration to a bound
// socket, and the failure report that ends the process when a step fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/os_error.h"

namespace orvex {

// A start-up failure: what failed, over the causes that explain it.
struct Failure {
  std::string message;
  std::vector<std::string> causes;
};

// "Error: <message>", then the causes, as written to standard error.
std::string render_failure(const Failure& failure);

// The filesystem path of a unix endpoint: after "unix://", else after "unix:".
std::optional<std::string> socket_path_from_endpoint(std::string_view endpoint);

// Creates the socket's directory, removes whatever is left at the path and
// binds a listening Unix stream socket there. Returns the descriptor.
std::variant<int, Failure> bind_socket(const std::string& path);

}  // namespace orvex
