#include "host/window.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>

#include "host/process.h"
#include "shell/os_error.h"

namespace corvalin {

std::vector<std::string> browser_command(const std::string& browser, const std::string& start_url,
                                         const std::filesystem::path& profile_dir,
                                         const WindowConfig& window, bool as_root) {
  std::vector<std::string> command = {
      browser,
      "--app=" + start_url,
      "--user-data-dir=" + profile_dir.string(),
      "--window-size=" + std::to_string(std::lround(window.width)) + "," +
          std::to_string(std::lround(window.height)),
      "--no-first-run",
      "--no-default-browser-check",
      // Nothing but the interface's own traffic leaves this profile.
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-default-apps",
      "--disable-domain-reliability",
      "--disable-breakpad",
      "--disable-client-side-phishing-detection",
      "--metrics-recording-only",
      "--password-store=basic",
      // Without a usable GPU (a virtual display, a machine without drivers)
      // WebGL falls back to Chromium's software renderer instead of being
      // switched off; the window only ever shows our own pages.
      "--enable-unsafe-swiftshader",
  };
  if (as_root) command.push_back("--no-sandbox");
  return command;
}

Result<void> Window::open(const std::vector<std::string>& command,
                          const std::filesystem::path& log_file, ExitEvent& exit) {
  int log = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  auto pid = spawn_process(command, log, log);
  if (log >= 0) ::close(log);
  if (!pid.ok()) return pid.err();
  pid_ = *pid;
  waiter_ = std::thread([this, &exit, child = *pid] {
    int status;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    ended_ = true;
    exit.trigger(ExitReason::kWindowClosed);
  });
  return Ok();
}

void Window::close() {
  if (!waiter_.joinable()) return;
  if (!ended_) {
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 50 && !ended_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!ended_) ::kill(pid_, SIGKILL);
  }
  waiter_.join();
}

}  // namespace corvalin
