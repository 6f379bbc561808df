#include "common/guarded.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace corvane {
namespace {

TEST(GuardedTest, FailureWhileHeldPoisonsForGood) {
  Guarded<int> value(1);
  {
    auto guard = value.lock();
    ASSERT_TRUE(guard);
    **guard = 2;
  }
  EXPECT_EQ(**value.lock(), 2);

  try {
    auto guard = value.lock();
    **guard = 3;
    throw std::runtime_error("failed while holding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(value.lock());
  EXPECT_FALSE(value.lock());
}

TEST(GuardedTest, LockTakenInsideCatchHandlerDoesNotPoison) {
  Guarded<int> value(0);
  try {
    throw std::runtime_error("unrelated");
  } catch (...) {
    // A guard created and destroyed while an exception is already in
    // flight elsewhere is not a failure of its holder.
    auto guard = value.lock();
    ASSERT_TRUE(guard);
  }
  EXPECT_TRUE(value.lock());
}

TEST(GuardedTest, SecondHolderWaitsInsteadOfFailing) {
  Guarded<int> value(0);
  auto first = value.lock();
  std::thread other([&] {
    auto guard = value.lock();
    ASSERT_TRUE(guard);
    **guard += 1;
  });
  **first = 41;
  first.reset();
  other.join();
  EXPECT_EQ(**value.lock(), 42);
}

}  // namespace
}  // namespace corvane
