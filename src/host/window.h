// The window: the system's Chromium in app mode on the bridge's boot page,
// with a private profile under the data directory. Its process ending is the
// exit event. Started and closed by the main thread; a waiter thread reaps it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"
#include "host/config.h"
#include "host/exit_event.h"

namespace corvalin {

// start_url: the boot page's address, which carries no secret (a command
// line is readable by every local process).
std::vector<std::string> browser_command(const std::string& browser, const std::string& start_url,
                                         const std::filesystem::path& profile_dir,
                                         const WindowConfig& window, bool as_root);

class Window {
 public:
  Window() = default;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  ~Window() { close(); }

  Result<void> open(const std::vector<std::string>& command, const std::filesystem::path& log_file,
                    ExitEvent& exit);
  // Ends the browser if it still runs and waits for it.
  void close();

 private:
  std::atomic<pid_t> pid_{-1};
  std::atomic<bool> ended_{false};
  std::thread waiter_;
};

}  // namespace corvalin
