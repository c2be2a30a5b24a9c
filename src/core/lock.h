// Locked<T>: one mutex over one value, shared by the back end's state
// objects (IdentityState, DbState). A command that ends abnormally (an
// exception unwinding through a held guard) poisons the lock for good: the
// value may be half-changed, so every later lock() answers the poison text
// instead of handing it out. Any thread may call lock(); guards are not
// re-entrant.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include "core/result.h"

namespace corvalin {

inline constexpr const char* kPoisonedLockText =
    "poisoned lock: another task failed inside";

template <typename T>
class Locked {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          unwinding_at_entry_(other.unwinding_at_entry_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    ~Guard() {
      // More exceptions in flight than when the guard was taken means this
      // guard is being destroyed by an unwinding command.
      if (owner_ != nullptr && std::uncaught_exceptions() > unwinding_at_entry_)
        owner_->poisoned_ = true;
    }

    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    friend class Locked;
    Guard(Locked* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner),
          lock_(std::move(lock)),
          unwinding_at_entry_(std::uncaught_exceptions()) {}

    Locked* owner_;
    std::unique_lock<std::mutex> lock_;
    int unwinding_at_entry_;
  };

  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // The guard, or kPoisonedLockText once any holder has unwound.
  Result<Guard> lock() {
    std::unique_lock<std::mutex> held(mutex_);
    if (poisoned_) return Err(kPoisonedLockText);
    return Guard(this, std::move(held));
  }

  // For the crash hook: a fault the hook saw while this lock was held.
  void poison() { poisoned_ = true; }
  bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  // Set by an unwinding guard or by the crash hook, never cleared; atomic
  // because the hook may run on a thread that does not hold mutex_.
  std::atomic<bool> poisoned_{false};
  T value_;                // guarded by mutex_
};

}  // namespace corvalin
