/*
 * Counts large requests against one shared byte total; each handle's deleter gives its bytes back.
 */
#include "rpc/request_budget.h"

namespace orvex::rpc {

RequestBudget::RequestBudget(std::size_t capacity, std::size_t small) : capacity_(capacity), small_(small) {}

std::shared_ptr<void> RequestBudget::reserve(std::size_t bytes) {
  // Small requests get a non-null dummy handle, so null always means refused.
  if (bytes <= small_) return std::make_shared<int>(0);
  {
    std::lock_guard lock(state_->mutex);
    // Subtracting instead of adding keeps used plus bytes from overflowing.
    if (bytes > capacity_ - state_->used) return nullptr;
    state_->used += bytes;
  }
  return std::shared_ptr<void>(state_.get(), [state = state_, bytes](void*) {
    std::lock_guard lock(state->mutex);
    state->used -= bytes;
  });
}

}  // namespace orvex::rpc
