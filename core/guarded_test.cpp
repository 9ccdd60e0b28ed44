/*
 * Checks what makes a Guarded value broken: an exception leaving the scope of a held lock does,
 * lasting for later lockers, while locking inside a catch handler does not.
 */
#include "core/guarded.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace kovra::core {
namespace {

TEST(Guarded, ExceptionThroughHeldLockBreaksItForLaterLockers) {
  Guarded<std::vector<int>> state;
  {
    // This block releases the lock before is_broken() takes the same mutex, which one thread can't
    // lock twice.
    auto locked = state.lock();
    ASSERT_TRUE(locked.has_value());
    (*locked)->push_back(1);
  }
  EXPECT_FALSE(state.is_broken());
  EXPECT_THROW(
      {
        auto locked = state.lock();
        (*locked)->push_back(2);
        throw std::runtime_error("half-way");
      },
      std::runtime_error);
  EXPECT_TRUE(state.is_broken());
  EXPECT_FALSE(state.lock().has_value());
}

TEST(Guarded, ExceptionWhileNotHoldingLeavesItWhole) {
  Guarded<int> state(5);
  try {
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
    // Taking and releasing the lock inside a handler is ordinary use, not an unwind through it.
    auto locked = state.lock();
    ASSERT_TRUE(locked.has_value());
    **locked = 6;
  }
  auto locked = state.lock();
  ASSERT_TRUE(locked.has_value());
  EXPECT_EQ(**locked, 6);
}

}  // namespace
}  // namespace kovra::core
