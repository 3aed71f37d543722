/*
 * Checks a budget that shares a byte capacity among large requests. Each reservation returns a
 * shared hold whose bytes come back only when its last copy is released, and requests at or under
 * the small-request size are never refused.
 */
#include "rpc/request_budget.h"

#include <gtest/gtest.h>

namespace orvex::rpc {
namespace {

TEST(RequestBudgetTest, LargeRequestsShareTheCapacityUntilTheirHoldsAreGone) {
  RequestBudget budget(100, 10);
  auto first = budget.reserve(60);
  ASSERT_TRUE(first);
  auto copy = first;
  // 60 of the 100 bytes are held, so 41 exceeds what is left.
  EXPECT_FALSE(budget.reserve(41)) << "only 40 bytes are left";
  // Small requests are never refused, even with the budget full.
  auto second = budget.reserve(40);
  ASSERT_TRUE(second);
  EXPECT_TRUE(budget.reserve(10));
  EXPECT_TRUE(budget.reserve(0));
  // 11 is over the small-request size of 10, so it needs capacity, and none remains.
  EXPECT_FALSE(budget.reserve(11));

  first.reset();
  EXPECT_FALSE(budget.reserve(11)) << "a copy of the hold still holds";
  copy.reset();
  EXPECT_TRUE(budget.reserve(60));
  // A reservation larger than the whole capacity is refused even when the budget is empty.
  EXPECT_FALSE(budget.reserve(101)) << "never more than the capacity";
}

// Releasing the last hold after its budget is destroyed must not touch the destroyed budget.
TEST(RequestBudgetTest, AHoldMayOutliveItsBudget) {
  std::shared_ptr<void> hold;
  {
    RequestBudget budget(100, 10);
    hold = budget.reserve(50);
  }
  hold.reset();
}

}  // namespace
}  // namespace orvex::rpc
