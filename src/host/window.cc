#include "host/window.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

#include "host/process.h"
#include "identity/atomic_file.h"
#include "shell/os_error.h"

namespace corvalin {
namespace {

using nlohmann::json;

// Smaller than this is no window a user left on purpose.
constexpr int kMinSavedSide = 200;

std::filesystem::path preferences_file(const std::filesystem::path& profile_dir) {
  return profile_dir / "Default" / "Preferences";
}

json read_preferences(const std::filesystem::path& profile_dir) {
  auto bytes = read_whole_file(preferences_file(profile_dir));
  if (!bytes.ok()) return json::object();
  json prefs = json::parse(as_text(*bytes), nullptr, /*allow_exceptions=*/false);
  return prefs.is_object() ? prefs : json::object();
}

std::optional<int> whole_number(const json& value) {
  if (!value.is_number()) return std::nullopt;
  double number = value.get<double>();
  if (!std::isfinite(number) || std::fabs(number) > 1e6) return std::nullopt;
  return static_cast<int>(std::lround(number));
}

// The browser keys an app window's place by a name made from the start page's
// path, and splits that name at its dots into nested objects: the one place
// is found by looking for the record itself.
std::optional<WindowPlacement> find_placement(const json& node, int depth) {
  if (!node.is_object() || depth > 8) return std::nullopt;
  if (node.contains("left") && node.contains("top") && node.contains("right") &&
      node.contains("bottom")) {
    auto left = whole_number(node["left"]), top = whole_number(node["top"]);
    auto right = whole_number(node["right"]), bottom = whole_number(node["bottom"]);
    if (!left || !top || !right || !bottom) return std::nullopt;
    WindowPlacement place{*left, *top, *right - *left, *bottom - *top};
    if (place.width < kMinSavedSide || place.height < kMinSavedSide) return std::nullopt;
    return place;
  }
  for (const auto& [key, child] : node.items())
    if (auto found = find_placement(child, depth + 1)) return found;
  return std::nullopt;
}

// Content settings carry the time of their last change, in microseconds
// since 1601 (the browser's own clock base).
std::string browser_time_now() {
  constexpr long long kSecondsFrom1601To1970 = 11644473600LL;
  auto since_1970 = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  return std::to_string(since_1970 + kSecondsFrom1601To1970 * 1000000LL);
}

}  // namespace

std::optional<WindowPlacement> saved_window_placement(const std::filesystem::path& profile_dir) {
  json prefs = read_preferences(profile_dir);
  const json* browser = prefs.contains("browser") ? &prefs["browser"] : nullptr;
  if (!browser || !browser->is_object()) return std::nullopt;
  for (const char* key : {"app_window_placement", "window_placement"})
    if (browser->contains(key))
      if (auto found = find_placement((*browser)[key], 0)) return found;
  return std::nullopt;
}

Result<void> prepare_profile(const std::filesystem::path& profile_dir, const std::string& origin) {
  if (auto made = create_private_dir(profile_dir / "Default"); !made.ok()) return made.err();
  json prefs = read_preferences(profile_dir);
  // Passwords typed here are the identity's; no password manager keeps them.
  prefs["credentials_enable_service"] = false;
  json& profile = prefs["profile"];
  if (!profile.is_object()) profile = json::object();
  profile["password_manager_enabled"] = false;
  profile["password_manager_leak_detection"] = false;
  // The host ends the browser with a signal; the next start must not offer
  // to restore pages in a bubble.
  profile["exit_type"] = "Normal";
  profile["exited_cleanly"] = true;
  json& exceptions = profile["content_settings"]["exceptions"];
  if (!exceptions.is_object()) exceptions = json::object();
  // The interface asks the user in its own words before it uses either; an
  // answer given to the browser before is kept.
  for (const char* kind : {"notifications", "geolocation"}) {
    json& granted = exceptions[kind];
    if (!granted.is_object()) granted = json::object();
    if (!granted.contains(origin + ",*"))
      granted[origin + ",*"] = {{"last_modified", browser_time_now()}, {"setting", 1}};
  }
  json& autofill = prefs["autofill"];
  if (!autofill.is_object()) autofill = json::object();
  autofill["profile_enabled"] = false;
  autofill["credit_card_enabled"] = false;
  return write_file_atomic(preferences_file(profile_dir), as_bytes(prefs.dump()));
}

std::vector<std::string> browser_command(const std::string& browser, const std::string& start_url,
                                         const std::filesystem::path& profile_dir,
                                         const WindowConfig& /*window*/, bool as_root) {
  std::vector<std::string> command = {
      browser,
      "--app=" + start_url,
      "--user-data-dir=" + profile_dir.string(),
  };
  // The browser restores no app window's place by itself, and a size given
  // on the command line would win over one it kept.
  if (auto place = saved_window_placement(profile_dir)) {
    command.push_back("--window-size=" + std::to_string(place->width) + "," +
                      std::to_string(place->height));
    command.push_back("--window-position=" + std::to_string(place->left) + "," +
                      std::to_string(place->top));
  }
  for (const char* flag : {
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
      // No browser prompt or bubble of its own over the interface.
      "--disable-features=Translate,PasswordManagerOnboarding,AutofillServerCommunication",
      "--hide-crash-restore-bubble",
      // Without a usable GPU (a virtual display, a machine without drivers)
      // WebGL falls back to Chromium's software renderer instead of being
      // switched off; the window only ever shows our own pages.
      "--enable-unsafe-swiftshader",
  })
    command.emplace_back(flag);
  if (as_root) {
    // The browser refuses root without --no-sandbox, and then shows a
    // warning bar over the window; the host says it on stderr instead, and
    // the test-harness flag is the one that keeps that bar away.
    command.emplace_back("--no-sandbox");
    command.emplace_back("--test-type");
  }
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
