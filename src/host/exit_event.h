// The exit event: the window's browser ended, SIGINT or SIGTERM arrived, or
// the interface asked for a restart. The first reason wins; the main thread
// waits for it. Any thread may trigger it.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

namespace corvalin {

enum class ExitReason { kWindowClosed, kSignal, kRestart };

class ExitEvent {
 public:
  void trigger(ExitReason reason) {
    {
      std::lock_guard<std::mutex> held(mutex_);
      if (!reason_) reason_ = reason;
    }
    changed_.notify_all();
  }

  ExitReason wait() {
    std::unique_lock<std::mutex> held(mutex_);
    changed_.wait(held, [&] { return reason_.has_value(); });
    return *reason_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<ExitReason> reason_;  // guarded by mutex_
};

}  // namespace corvalin
