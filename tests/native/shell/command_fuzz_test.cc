// Every command of the table with hostile values, from body text as the
// bridge receives it: wrong types, integers out of range, huge and deeply
// nested values, NUL, lone surrogates, invalid UTF-8 and truncated JSON.
// Each call answers (a value or a clean error text, never a panic) and the
// process, run under the sanitizers, stays up. The cases come from the
// table: each command's required keys are learnt from its own
// missing-key errors, and a value that gets past each key is found by
// trying a few plain ones, so later keys are reached too.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "shell/command_args.h"
#include "shell/dispatcher.h"
#include "shell/panic.h"
#include "shell/startup.h"
#include "temp_dir.h"

namespace corvalin {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string repeat_list(const std::string& item, int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + item;
  return out + "]";
}

// Values put under one key, as JSON text (some of it not JSON at all).
std::vector<std::string> hostile_values() {
  std::vector<std::string> values = {
      "null", "true", "false", "0", "-1", "1", "1.5", "-0.0", "1e3", "1e400", "-1e400",
      "2147483647", "2147483648", "-2147483649", "4294967296", "9007199254740993",
      "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
      "18446744073709551615", "18446744073709551616", "123456789012345678901234567890",
      R"("")", R"("x")", R"("\u0000")", R"("a\u0000b")", R"("\ud800")", R"("\udfff x")",
      R"("\ud83d\ude00")", "\"\xff\xfe\"", "\"\xc3\"", R"("../../../../etc/passwd")", R"("/")",
      R"("%s%n' OR 1=1 --")", "\"" + std::string(64, 'f') + "\"",
      "\"" + std::string(64 * 1024, 'a') + "\"", "[]", "[1]", "[-1]", "[256]", "[0,255]", R"(["x"])",
      "[null]", "[[]]", "[{}]", "{}", R"({"a":1})", R"({"id":null})", repeat_list("255", 20000),
      repeat_list(R"("x")", 5000), repeat_list("null", 12), repeat_list(R"("x")", 12),
      repeat_list("-1", 12), repeat_list("1e400", 12), repeat_list("[]", 12), nested(31), nested(33),
      nested(100000), "[1,2", R"({"a":)", R"("abc)", "tru", "-", "01", "1.", ".5", "+1", "0x10", "NaN",
      "Infinity", ""};
  // NUL bytes inside the text itself, outside and inside a string
  values.push_back(std::string("\"a\0b\"", 5));
  values.push_back(std::string("1\0", 2));
  return values;
}

// Whole bodies, in place of the arguments object.
std::vector<std::string> hostile_bodies() {
  return {"", " ", "{", "[", "}", "null", "[]", "[1,2]", R"("str")", "123", "{}garbage", R"({"a":1,})",
          std::string("{\0}", 3), "\xef\xbb\xbf{}", "\xff\xfe{}", nested(100000), std::string(50000, '{'),
          R"({"a":{"b":{"c":)" + nested(40) + "}}}", "{" + std::string(1000, ' ') + "}"};
}

// Plain values that get past most keys' decoding, tried in order.
const std::vector<std::string> kPlausible = {
    R"("x")", "1", "true", R"(["x"])", "[1]", "[]", "{}", "\"" + std::string(64, 'a') + "\"", R"("00")"};

class CommandFuzz : public ::testing::Test {
 protected:
  // Thousands of the calls write and sync the database: on a memory file
  // system a sync costs nothing, which keeps the whole run to seconds.
  static void SetUpTestSuite() {
    tmpdir = getenv_or("TMPDIR");
    if (::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
  }
  static void TearDownTestSuite() {
    if (tmpdir) ::setenv("TMPDIR", tmpdir->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  static inline std::optional<std::string> tmpdir;

  void SetUp() override {
    home_ = getenv_or("HOME");
    ::setenv("HOME", (t.path() / "home").c_str(), 1);
    fs::create_directories(t.path() / "home" / "Desktop");
    cwd_ = fs::current_path();
    // A backup path such as "x" lands here.
    fs::current_path(t.path());
    ::testing::internal::CaptureStdout();
    auto setup = install_database(state, {t.path() / "data", std::nullopt, std::nullopt});
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(setup.ok()) << setup.error();
    unlock();
  }
  void TearDown() override {
    set_panic_hook(default_panic_report);
    fs::current_path(cwd_);
    if (home_) ::setenv("HOME", home_->c_str(), 1);
    if (state.instance_lock_fd >= 0) ::close(state.instance_lock_fd);
  }

  static std::optional<std::string> getenv_or(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }

  Answer run(std::string_view name, const std::string& body) {
    ++calls;
    return answer_call(state, name, parse_command_args(body));
  }

  // Keys reset, rotated or locked by an earlier case come back, so that the
  // commands that need keys are reached beyond their identity check.
  void unlock() {
    auto unlocked = run("is_unlocked", "{}");
    if (unlocked.ok() && *unlocked == true) return;
    (void)run("reset_identity", "{}");
    auto made = run("setup_identity", R"({"username":"fuzz","password":"pw","displayName":"Fuzz"})");
    ASSERT_TRUE(made.ok()) << made.error();
  }

  // An answer is a value or an error text; a panic, an empty error, or a
  // deep value that got past the bound is a fault.
  void check(std::string_view name, const std::string& body, const Answer& answer) {
    std::string shown = body.size() > 120 ? body.substr(0, 120) + "... (" + std::to_string(body.size()) + " bytes)" : body;
    if (answer.ok()) {
      EXPECT_TRUE(nesting_within(body, kMaxArgumentDepth)) << name << " took " << shown;
      return;
    }
    const std::string& error = answer.error();
    EXPECT_FALSE(error.empty()) << name << " " << shown;
    EXPECT_NE(error, "command " + std::string(name) + " panicked") << shown;
    if (!nesting_within(body, kMaxArgumentDepth)) {
      EXPECT_EQ(error, kTooDeepText) << name << " " << shown;
    }
  }

  static std::string object(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string out = "{";
    for (std::size_t i = 0; i < entries.size(); ++i)
      out += (i ? "," : "") + ("\"" + entries[i].first + "\":") + entries[i].second;
    return out + "}";
  }

  static std::optional<std::string> missing_key(const Answer& answer) {
    if (answer.ok()) return std::nullopt;
    static const std::regex missing(R"(: missing required key ([A-Za-z0-9_]+)$)");
    std::smatch m;
    if (!std::regex_search(answer.error(), m, missing)) return std::nullopt;
    return m[1].str();
  }

  // The command's required keys in declared order, each with a value that
  // gets past it (none for the last one found when nothing plain does).
  std::vector<std::pair<std::string, std::optional<std::string>>> learn_keys(std::string_view name) {
    std::vector<std::pair<std::string, std::optional<std::string>>> keys;
    std::vector<std::pair<std::string, std::string>> known;
    for (int guard = 0; guard < 10; ++guard) {
      auto key = missing_key(run(name, object(known)));
      if (!key) break;
      std::optional<std::string> passing;
      const std::string refused = "invalid args `" + *key + "`";
      for (const auto& candidate : kPlausible) {
        auto with = known;
        with.emplace_back(*key, candidate);
        Answer answer = run(name, object(with));
        if (answer.ok() || answer.error().rfind(refused, 0) != 0) {
          passing = candidate;
          break;
        }
      }
      keys.emplace_back(*key, passing);
      if (!passing) break;
      known.emplace_back(*key, *passing);
    }
    return keys;
  }

  TempDir t;
  ManagedState state;
  std::optional<std::string> home_;
  fs::path cwd_;
  int calls = 0;
};

TEST_F(CommandFuzz, EveryCommandAnswersHostileValuesCleanly) {
  const auto values = hostile_values();
  const auto bodies = hostile_bodies();
  int keys_seen = 0;
  for (const Command& command : command_table()) {
    const std::string_view name = command.name;
    auto keys = learn_keys(name);
    keys_seen += static_cast<int>(keys.size());
    for (std::size_t at = 0; at < keys.size(); ++at) {
      for (const auto& value : values) {
        std::vector<std::pair<std::string, std::string>> entries;
        for (std::size_t i = 0; i < keys.size(); ++i) {
          if (i == at) entries.emplace_back(keys[i].first, value);
          else if (keys[i].second) entries.emplace_back(keys[i].first, *keys[i].second);
        }
        std::string body = object(entries);
        check(name, body, run(name, body));
      }
      unlock();
    }
    for (const auto& body : bodies) check(name, body, run(name, body));
    unlock();
  }
  // The table's commands take more than one key each on average; far fewer
  // learnt means the learning broke, not that the table shrank.
  EXPECT_GT(keys_seen, 75) << calls << " calls";
  EXPECT_EQ(run("is_unlocked", "{}").ok(), true);
}

TEST(ArgumentNesting, IsMeasuredOutsideStringsOnly) {
  struct Case {
    std::string text;
    int limit;
    bool within;
  };
  const std::vector<Case> cases = {
      {"", 0, true},
      {"{}", 1, true},
      {"{}", 0, false},
      {R"({"a":[[1]]})", 3, true},
      {R"({"a":[[1]]})", 2, false},
      {R"({"a":"[[[[[[[["})", 1, true},
      {R"({"a":"\"[[[["})", 1, true},          // an escaped quote does not end the string
      {R"({"a":"\\",[[[1]]]})", 3, false},     // an escaped backslash does
      {"[[[", 2, false},                      // truncated text is measured as far as it goes
      {"]]]]][[[", 2, false},                 // closing brackets never count below zero
      {R"(["\)", 1, true},                    // a lone backslash at the end
      {std::string(100000, '[') + std::string(100000, ']'), 32, false},
      {R"([{"a":[{"b":[{"c":[]}]}]}])", 7, true},
      {R"([{"a":[{"b":[{"c":[]}]}]}])", 6, false},
  };
  for (const auto& c : cases) EXPECT_EQ(nesting_within(c.text, c.limit), c.within) << c.text.substr(0, 40) << " " << c.limit;
}

TEST(ArgumentNesting, DeepBodiesAreRefusedForKnownNamesOnly) {
  ManagedState state;
  for (std::string body : {nested(33), R"({"key":)" + nested(32) + "}", std::string(1000000, '{')}) {
    CommandArgs args = parse_command_args(body);
    EXPECT_EQ(args.refused, kTooDeepText);
    EXPECT_TRUE(args.value.is_null());
    Answer answer = answer_call(state, "get_downloads_dir", args);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), kTooDeepText);
    Answer unknown = answer_call(state, "no_such_command", args);
    EXPECT_EQ(unknown.error(), "command no_such_command not found");
  }
  // 32 levels decode as usual.
  CommandArgs at_bound = parse_command_args(R"({"key":)" + nested(31) + "}");
  EXPECT_TRUE(at_bound.refused.empty());
  EXPECT_TRUE(at_bound.value.is_object());
}

}  // namespace
}  // namespace corvalin
