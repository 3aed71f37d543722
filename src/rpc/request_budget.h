// A bound on the bytes of large requests that are being worked on at once.
//
// The gRPC core's own buffers draw on its resource quota, but a request, once
// decoded, lives on in the job that handles it; parallel requests of several
// MiB each could otherwise carry the process past its memory limit.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

namespace orvex::rpc {

class RequestBudget {
 public:
  // Requests of up to `small` bytes always pass and are not counted; larger
  // ones share `capacity` bytes.
  RequestBudget(std::size_t capacity, std::size_t small);

  // Holds `bytes` of the budget until the returned handle and every copy of
  // it are gone; null when they do not fit now. Any thread may call it.
  std::shared_ptr<void> reserve(std::size_t bytes);

 private:
  struct State {
    // Guards `used`.
    std::mutex mutex;
    std::size_t used = 0;
  };
  const std::size_t capacity_;
  const std::size_t small_;
  // Shared with the handles, which may outlive the budget.
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace orvex::rpc
