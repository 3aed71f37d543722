/*
 * Maps each MountError alternative to one metrics::MountFailure through std::visit: missing or
 * invalid fields count as refused, a host command by whether it timed out, a program not ready by
 * whether it ended, and any alternative not named here falls to io.
 */
#include "node/failure_reason.h"

#include <type_traits>
#include <variant>

namespace orvex::node {

metrics::MountFailure failure_reason(const mounter::MountError& error) {
  return std::visit(
      [](const auto& variant) {
        using T = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<T, mounter::MissingField> || std::is_same_v<T, mounter::InvalidArgument>) {
          return metrics::MountFailure::refused;
        } else if constexpr (std::is_same_v<T, mounter::HostCommand>) {
          return variant.timed_out ? metrics::MountFailure::launch_killed : metrics::MountFailure::launch_failed;
        } else if constexpr (std::is_same_v<T, mounter::NotReady>) {
          return variant.ended ? metrics::MountFailure::program_ended : metrics::MountFailure::timed_out;
        } else if constexpr (std::is_same_v<T, mounter::OutOfTime>) {
          return metrics::MountFailure::timed_out;
        } else {
          return metrics::MountFailure::io;
        }
      },
      error);
}

}  // namespace orvex::node
