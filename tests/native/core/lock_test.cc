/*
 * Checks that a Locked value is reached through a guard that releases at scope exit, and that
 * lock() gives an error instead of a guard once a holder was unwound by an exception or poison()
 * was called.
 */
#include "core/lock.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace corvalin {
namespace {

TEST(LockedTest, GuardGivesTheValueAndReleasesOnScopeExit) {
  Locked<int> state(41);
  {
    auto guard = state.lock();
    ASSERT_TRUE(guard.ok());
    **guard += 1;
  }
  auto again = state.lock();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(**again, 42);
  EXPECT_FALSE(state.poisoned());
}

TEST(LockedTest, UnwindingHolderPoisonsForGood) {
  Locked<int> state(0);
  EXPECT_THROW(
      {
        auto guard = state.lock();
        ASSERT_TRUE(guard.ok());
        **guard = 7;
        throw std::runtime_error("worker failed");
      },
      std::runtime_error);
  EXPECT_TRUE(state.poisoned());
  // Asked twice, because a refusal must not clear the poison.
  for (int i = 0; i < 2; ++i) {
    auto guard = state.lock();
    ASSERT_FALSE(guard.ok());
    EXPECT_EQ(guard.error(), "poisoned lock: another task failed inside");
  }
}

TEST(LockedTest, GuardTakenDuringUnrelatedUnwindingDoesNotPoison) {
  // A destructor that runs while another exception is already in flight may
  // lock and release normally; only a guard that is itself unwound poisons.
  Locked<int> state(0);
  struct LocksInDestructor {
    Locked<int>& s;
    ~LocksInDestructor() {
      auto g = s.lock();
      if (g.ok()) **g = 1;
    }
  };
  try {
    // Destroyed by the unwinding of the throw below, so its guard is taken and released while an
    // exception is in flight; the value 1 at the end shows that the lock was granted then.
    LocksInDestructor d{state};
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(state.poisoned());
  EXPECT_EQ(**state.lock(), 1);
}

TEST(LockedTest, ExplicitPoisonIsSeenByOtherThreads) {
  Locked<int> state(0);
  std::thread([&] { state.poison(); }).join();
  EXPECT_FALSE(state.lock().ok());
}

TEST(LockedTest, SerialisesConcurrentHolders) {
  Locked<long> state(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // The temporary guard lives to the end of the statement, so the read and the write of +=
      // share one hold.
      for (int i = 0; i < 10000; ++i) **state.lock() += 1;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(**state.lock(), 40000);
}

}  // namespace
}  // namespace corvalin
