#include "node/status.h"

#include <type_traits>

namespace orvex::node {

grpc::Status to_status(mounter::MountError&& error) {
  const grpc::StatusCode code = std::visit(
      [](const auto& variant) {
        using T = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<T, mounter::MissingField> || std::is_same_v<T, mounter::InvalidArgument>) {
          return grpc::StatusCode::INVALID_ARGUMENT;
        } else if constexpr (std::is_same_v<T, mounter::NotReady>) {
          return grpc::StatusCode::DEADLINE_EXCEEDED;
        } else {
          return grpc::StatusCode::INTERNAL;
        }
      },
      error);
  return grpc::Status(code, mounter::to_string(error));
}

}  // namespace orvex::node
