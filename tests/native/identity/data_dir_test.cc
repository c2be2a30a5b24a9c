/*
 * Checks how the data folder is chosen from the environment: CORVALIN_DATA_DIR first, then an
 * absolute XDG_DATA_HOME, then HOME, and at last the working directory. The lookup only computes a
 * path and runs anew on each call.
 */
#include "identity/data_dir.h"

#include <gtest/gtest.h>

#include "temp_data_dir.h"

namespace corvalin {
namespace {

using test::ScopedEnv;

// Unset and empty are different inputs: an empty corvalin value is used as it is, whereas an empty
// xdg or home is passed over.
struct DataDirCase {
  const char* name;
  const char* corvalin;  // nullptr: unset
  const char* xdg;
  const char* home;
  const char* expected;
};

TEST(DataDir, Resolution) {
  const DataDirCase cases[] = {
      {"variable wins", "/some/where", "/xdg", "/home/u", "/some/where"},
      {"used unchanged", " /with blank/ ", "/xdg", "/home/u", " /with blank/ "},
      {"relative stays relative", "rel/dir", nullptr, "/home/u", "rel/dir"},
      {"empty is the working directory", "", "/xdg", "/home/u", ""},
      {"not UTF-8 is ignored", "/bad\xff", "/xdg", "/home/u", "/xdg/com.corvalin.desktop"},
      {"XDG_DATA_HOME when absolute", nullptr, "/xdg", "/home/u", "/xdg/com.corvalin.desktop"},
      {"relative XDG_DATA_HOME is ignored", nullptr, "xdg", "/home/u",
       "/home/u/.local/share/com.corvalin.desktop"},
      {"empty XDG_DATA_HOME is ignored", nullptr, "", "/home/u",
       "/home/u/.local/share/com.corvalin.desktop"},
      {"HOME", nullptr, nullptr, "/home/u", "/home/u/.local/share/com.corvalin.desktop"},
      {"no folder at all", nullptr, nullptr, nullptr, "."},
      {"empty HOME", nullptr, nullptr, "", "."},
  };
  for (const DataDirCase& c : cases) {
    // Each row settles all three variables, so the environment of the machine running the test has
    // no influence.
    ScopedEnv a("CORVALIN_DATA_DIR", c.corvalin), b("XDG_DATA_HOME", c.xdg),
        h("HOME", c.home);
    EXPECT_EQ(data_dir().string(), c.expected) << c.name;
  }
}

TEST(DataDir, ReadAfreshAndCreatesNothing) {
  const std::string missing = "/tmp/corvalin-data-dir-test-does-not-exist";
  {
    ScopedEnv a("CORVALIN_DATA_DIR", missing.c_str());
    EXPECT_EQ(data_dir().string(), missing);
    EXPECT_FALSE(std::filesystem::exists(missing));
  }
  ScopedEnv a("CORVALIN_DATA_DIR", "/first");
  EXPECT_EQ(data_dir().string(), "/first");
  ::setenv("CORVALIN_DATA_DIR", "/second", 1);
  // A folder remembered from the first call would still give "/first" here.
  EXPECT_EQ(data_dir().string(), "/second");
}

}  // namespace
}  // namespace corvalin
