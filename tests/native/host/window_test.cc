// The window's profile and command line: what the browser is told so that
// the window is the program's (no password saving, no warning bar, no
// crash bubble, notifications for the interface's origin) and opens where
// it was left. Real profile folders under a temp dir; the browser itself is
// driven by the end-to-end window test.

#include "host/window.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../shell/temp_dir.h"

namespace corvalin {
namespace {

using nlohmann::json;
using testing::TempDir;
using testing::read_text;
using testing::write_text;

// The port is repeated inside the JSON of the test that keeps stored answers, so both must change
// together.
constexpr const char* kOrigin = "http://127.0.0.1:38211";

std::filesystem::path prefs_path(const TempDir& dir) { return dir.path() / "Default" / "Preferences"; }

json read_prefs(const TempDir& dir) { return json::parse(read_text(prefs_path(dir))); }

// Seeds a profile as if the browser had run before. The folder must exist first, because the file
// is written inside it.
void write_prefs(const TempDir& dir, const std::string& text) {
  std::filesystem::create_directories(dir.path() / "Default");
  write_text(prefs_path(dir), text);
}

bool has(const std::vector<std::string>& command, const std::string& flag) {
  return std::find(command.begin(), command.end(), flag) != command.end();
}

// rfind with position 0 can match only at the start of the argument, so a flag is found whatever
// value follows its equals sign.
bool has_prefix(const std::vector<std::string>& command, const std::string& prefix) {
  return std::any_of(command.begin(), command.end(),
                     [&](const std::string& arg) { return arg.rfind(prefix, 0) == 0; });
}

TEST(WindowProfile, FreshProfileSavesNoPasswordAndLetsTheOriginNotifyAndLocate) {
  TempDir dir;
  ASSERT_TRUE(prepare_profile(dir.path(), kOrigin).ok());
  // prefs is not const, so looking up a missing key gives null and the comparison fails as an
  // ordinary expectation.
  json prefs = read_prefs(dir);
  EXPECT_EQ(prefs["credentials_enable_service"], false);
  EXPECT_EQ(prefs["profile"]["password_manager_enabled"], false);
  EXPECT_EQ(prefs["profile"]["exit_type"], "Normal");
  EXPECT_EQ(prefs["profile"]["exited_cleanly"], true);
  // Each permission holds a single entry, keyed by the origin followed by ",*". Setting 1 means
  // allow and 2 means block.
  for (const char* kind : {"notifications", "geolocation"}) {
    SCOPED_TRACE(kind);
    const json& granted = prefs["profile"]["content_settings"]["exceptions"][kind];
    ASSERT_EQ(granted.size(), 1u);
    EXPECT_EQ(granted[std::string(kOrigin) + ",*"]["setting"], 1);
    // Microseconds since 1601: past 2020 (13,2... e15) and a whole number.
    std::string modified = granted[std::string(kOrigin) + ",*"]["last_modified"];
    // The stamp has to be stored as a JSON string: the conversion to std::string above throws if
    // it is a number.
    EXPECT_GT(std::stoll(modified), 13220000000000000LL);
  }

  // Masking with 0777 drops the file type bits. What remains must be read and write for the owner
  // alone.
  struct stat info {};
  ASSERT_EQ(::stat(prefs_path(dir).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(WindowProfile, KeepsWhatTheBrowserStoredAndMendsWhatItMustNotKeep) {
  TempDir dir;
  // The seed mixes values that must be mended (password saving, the crash marks) with values that
  // must survive. Port 1111 makes a different origin, while the geolocation refusal belongs to
  // kOrigin itself.
  write_prefs(dir, R"({
    "credentials_enable_service": true,
    "browser": {"app_window_placement": {"x": {"left": 1, "top": 2, "right": 903, "bottom": 704}}},
    "profile": {"exit_type": "Crashed", "exited_cleanly": false, "name": "Person 1",
                "content_settings": {"exceptions": {
                  "notifications": {"http://127.0.0.1:1111,*": {"setting": 2}},
                  "geolocation": {"http://127.0.0.1:38211,*": {"setting": 2}}}}},
    "intl": {"accept_languages": "de"}
  })");
  ASSERT_TRUE(prepare_profile(dir.path(), kOrigin).ok());
  json prefs = read_prefs(dir);
  EXPECT_EQ(prefs["credentials_enable_service"], false);
  EXPECT_EQ(prefs["profile"]["exit_type"], "Normal");
  EXPECT_EQ(prefs["profile"]["name"], "Person 1");
  EXPECT_EQ(prefs["intl"]["accept_languages"], "de");
  const json& exceptions = prefs["profile"]["content_settings"]["exceptions"];
  EXPECT_EQ(exceptions["notifications"]["http://127.0.0.1:1111,*"]["setting"], 2);
  // The grant is added beside the other origin's refusal, which the line above finds unchanged.
  EXPECT_EQ(exceptions["notifications"][std::string(kOrigin) + ",*"]["setting"], 1);
  // An answer the user gave the browser for this origin stays theirs.
  EXPECT_EQ(exceptions["geolocation"][std::string(kOrigin) + ",*"]["setting"], 2);
  // One entry means that no second grant was put next to the user's refusal.
  EXPECT_EQ(exceptions["geolocation"].size(), 1u);
  // saved_window_placement reads this record, so losing it here would make the window forget its
  // place.
  EXPECT_EQ(prefs["browser"]["app_window_placement"]["x"]["right"], 903);
}

TEST(WindowProfile, PreferencesThatAreNotJsonAreReplaced) {
  // The last two texts are valid JSON of the wrong shape: an array, and an object whose "profile"
  // is a number and so cannot take the nested keys. Each text gets its own folder, so nothing
  // carries over between rounds.
  for (const char* text : {"", "{not json", "[1, 2]", R"({"profile": 5, "autofill": "x"})"}) {
    SCOPED_TRACE(text);
    TempDir dir;
    write_prefs(dir, text);
    ASSERT_TRUE(prepare_profile(dir.path(), kOrigin).ok());
    json prefs = read_prefs(dir);
    EXPECT_EQ(prefs["profile"]["password_manager_enabled"], false);
    EXPECT_EQ(prefs["credentials_enable_service"], false);
  }
}

TEST(WindowProfile, AProfileThatCannotBeWrittenIsAnError) {
  TempDir dir;
  // A file where the profile's folder belongs (a read-only folder would not stop root).
  write_text(dir.path() / "Default", "x");
  EXPECT_FALSE(prepare_profile(dir.path(), kOrigin).ok());
  // The failed call must also leave the obstacle as it was, not delete it to make room.
  EXPECT_EQ(read_text(dir.path() / "Default"), "x");
}

// The record's key is split at its dot, so "boot.html" becomes "boot" with "html" inside it and
// the four edges lie one level deeper than under a plain name. The cases cover that depth, a plain
// name, and a record directly under "browser".
TEST(WindowPlacementRecord, ReadsTheBrowsersRecordWhereverItsNameNestsIt) {
  struct Case {
    const char* prefs;
    std::optional<WindowPlacement> expected;
  };
  // The browser stores edges, while WindowPlacement holds a corner and a size. Left 10 and right
  // 1110 give width 1100, top 20 and bottom 720 give height 700. A negative left is kept: 1275 -
  // (-5) is 1280.
  const Case cases[] = {
      // As the browser writes it for the boot page "/data/webview/boot.html".
      {R"({"browser": {"app_window_placement": {"_/data/webview/boot": {"html":
          {"left": 10, "top": 20, "right": 1110, "bottom": 720, "maximized": false}}}}})",
       WindowPlacement{10, 20, 1100, 700}},
      {R"({"browser": {"window_placement": {"left": -5, "top": 0, "right": 1275, "bottom": 800}}})",
       WindowPlacement{-5, 0, 1280, 800}},
      {R"({"browser": {}})", std::nullopt},
      {R"({"profile": {}})", std::nullopt},
      {"not json", std::nullopt},
      // Too small to be a window anyone left so, or not numbers.
      {R"({"browser": {"app_window_placement": {"a": {"left": 0, "top": 0, "right": 50, "bottom": 900}}}})",
       std::nullopt},
      {R"({"browser": {"app_window_placement": {"a": {"left": "0", "top": 0, "right": 900, "bottom": 900}}}})",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefs);
    TempDir dir;
    write_prefs(dir, c.prefs);
    auto place = saved_window_placement(dir.path());
    ASSERT_EQ(place.has_value(), c.expected.has_value());
    // Both sides are known to agree here, so a missing place ends the case, and a present one
    // means that c.expected can be dereferenced below.
    if (!place) continue;
    EXPECT_EQ(place->left, c.expected->left);
    EXPECT_EQ(place->top, c.expected->top);
    EXPECT_EQ(place->width, c.expected->width);
    EXPECT_EQ(place->height, c.expected->height);
  }
  // A profile folder without any Preferences file gives no placement either.
  TempDir empty;
  EXPECT_FALSE(saved_window_placement(empty.path()).has_value());
}

TEST(BrowserCommand, OpensWhereTheWindowWasLeftElseLetsTheBrowserFitTheScreen) {
  // With no saved record, the 768 and 600 in this config must not turn into size or position
  // flags.
  WindowConfig window{"main", "index.html", "corvalin", 768, 600};
  TempDir dir;
  auto fresh = browser_command("chromium", "file:///x/boot.html", dir.path(), window, false);
  EXPECT_EQ(fresh[0], "chromium");
  EXPECT_TRUE(has(fresh, "--app=file:///x/boot.html"));
  EXPECT_TRUE(has(fresh, "--user-data-dir=" + dir.path().string()));
  EXPECT_FALSE(has_prefix(fresh, "--window-size="));
  EXPECT_FALSE(has_prefix(fresh, "--window-position="));

  // The same folder now has a record, so only that can change the command: 1240 - 40 is 1200 wide
  // and 830 - 30 is 800 high.
  write_prefs(dir, R"({"browser": {"app_window_placement": {"b": {"left": 40, "top": 30, "right": 1240, "bottom": 830}}}})");
  auto placed = browser_command("chromium", "file:///x/boot.html", dir.path(), window, false);
  EXPECT_TRUE(has(placed, "--window-size=1200,800"));
  EXPECT_TRUE(has(placed, "--window-position=40,30"));
}

// The last argument of browser_command says whether it runs as root. The two sandbox flags must
// appear together or not at all, since --test-type is what silences the bar that --no-sandbox
// brings up.
TEST(BrowserCommand, AsRootNoSandboxComesWithoutItsWarningBar) {
  WindowConfig window{"main", "index.html", "corvalin", 768, 600};
  TempDir dir;
  auto user = browser_command("chromium", "file:///x/boot.html", dir.path(), window, false);
  EXPECT_FALSE(has(user, "--no-sandbox"));
  EXPECT_FALSE(has(user, "--test-type"));
  auto root = browser_command("chromium", "file:///x/boot.html", dir.path(), window, true);
  EXPECT_TRUE(has(root, "--no-sandbox"));
  EXPECT_TRUE(has(root, "--test-type"));
  // These flags do not depend on the user, so both commands are held to them.
  for (const auto& command : {user, root}) {
    EXPECT_TRUE(has(command, "--no-first-run"));
    EXPECT_TRUE(has(command, "--hide-crash-restore-bubble"));
    // One --disable-features: a second would replace the first.
    EXPECT_EQ(std::count_if(command.begin(), command.end(),
                            [](const std::string& a) { return a.rfind("--disable-features=", 0) == 0; }),
              1);
  }
}

}  // namespace
}  // namespace corvalin
