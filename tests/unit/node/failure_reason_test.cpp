// Each kind of mount-layer failure and the reason a failed publish counts as.
#include "node/failure_reason.h"

#include <gtest/gtest.h>

namespace orvex::node {
namespace {

using metrics::MountFailure;

// Each case pairs one alternative of the mount error with the label a failed publish is counted
// under. A NotReady that carries a ProgramEnd counts as program_ended, and one without it counts
// as timed_out, the same label an OutOfTime gets.
TEST(FailureReason, EachKindOfFailureHasItsReason) {
  const std::vector<std::pair<mounter::MountError, MountFailure>> cases = {
      {mounter::MissingField{"bucketName"}, MountFailure::refused},
      {mounter::InvalidArgument{"bucketName holds a NUL byte"}, MountFailure::refused},
      {mounter::HostCommand{"systemd-run exited with exit status: 1"}, MountFailure::launch_failed},
      {mounter::NotReady{"orvex-u", std::chrono::seconds(15), mounter::ProgramEnd{"exit status 1", {}}},
       MountFailure::program_ended},
      {mounter::NotReady{"orvex-u", std::chrono::seconds(15), std::nullopt}, MountFailure::timed_out},
      {mounter::OutOfTime{"probing the mount at the target"}, MountFailure::timed_out},
      {mounter::Io{io_error_from_errno(EACCES)}, MountFailure::io},
  };
  // The error's own text goes into the failure message, so a mismatch names the case that broke.
  for (const auto& [error, reason] : cases) EXPECT_EQ(failure_reason(error), reason) << mounter::to_string(error);
}

}  // namespace
}  // namespace orvex::node
