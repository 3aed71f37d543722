// Why a publish replaced a mount it found at its target: one enum for the
// Mounter that decides it and the metrics that count it.
#pragma once

namespace orvex::mounter {

enum class ReplaceCause {
  dead,  // its program was gone (the mount answered ENOTCONN and the like)
  hung,  // it did not answer a probe in time; its program was killed
};

}  // namespace orvex::mounter
