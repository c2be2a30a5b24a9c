// The window: the system's Chromium in app mode on the bridge's boot page,
// with a private profile under the data directory. Its process ending is the
// exit event. Started and closed by the main thread; a waiter thread reaps it.
//
// The window is the program's, not a browser's: the profile is prepared
// before each start so that it offers to save no password, shows no bar and
// no crash bubble, lets the interface's fixed origin show notifications and
// read the location (the interface asks the user in its own words before it
// uses either), and opens where and as large as it was last left.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"
#include "host/config.h"
#include "host/exit_event.h"

namespace corvalin {

// Where the window stood when it was last closed, in screen pixels.
struct WindowPlacement {
  int left = 0, top = 0, width = 0, height = 0;
};

// The browser's own record of the window's last place in the profile, when
// it holds a sensible one.
std::optional<WindowPlacement> saved_window_placement(const std::filesystem::path& profile_dir);

// Sets the profile's preferences the window depends on, keeping every other
// setting the browser stored: no password saving, a clean last exit (no
// "restore pages" bubble after a crash) and notifications and location
// allowed for `origin` ("http://127.0.0.1:<port>") unless an answer for it
// is stored. A preferences file that is not JSON is replaced.
Result<void> prepare_profile(const std::filesystem::path& profile_dir, const std::string& origin);

// start_url: the boot page's address, which carries no secret (a command
// line is readable by every local process). Without a saved placement the
// browser sizes the window to the screen itself; `window` is not used for
// the size (768 x 600 cut the main screen's headers short).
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
