// Start and end of a real `corvalin --no-window`: the exit handler on SIGTERM
// and SIGINT, one instance per data directory, the kept port, and start-up
// failures.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "../shell/temp_dir.h"
#include "instance.h"

namespace corvalin {
namespace {

using testing::Instance;
using testing::TempDir;
namespace fs = std::filesystem;

void expect_exit_handler_ran(Instance& instance) {
  // Without the extension the finalise statement cannot run, and the exit
  // handler says so; with it, it stays quiet.
  bool without = instance.out().find("[db] cr-sqlite extension not found") != std::string::npos;
  bool reported = instance.err().find("[db] crsql_finalize error on exit: ") != std::string::npos;
  EXPECT_EQ(without, reported) << instance.out() << instance.err();
}

TEST(Lifecycle, TerminationRunsTheExitHandlerAndExitsCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    TempDir t;
    Instance instance(t.path());
    ASSERT_TRUE(instance.started()) << instance.err();
    ASSERT_FALSE(instance.boot().empty());
    EXPECT_EQ(instance.invoke("is_unlocked")["ok"], true);
    EXPECT_EQ(instance.stop(sig), 0) << instance.err();
    expect_exit_handler_ran(instance);
    EXPECT_NE(instance.out().find("[db] cr-sqlite extension "), std::string::npos);
  }
}

TEST(Lifecycle, ASecondInstanceOnTheSameDataDirectoryIsRefused) {
  TempDir t;
  Instance first(t.path());
  ASSERT_TRUE(first.started()) << first.err();
  Instance second(t.path(), {{"HOME", (t.path() / "other-home").string()}});
  EXPECT_FALSE(second.started());
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_NE(second.err().find("another Corvalin is already running with this data directory"),
            std::string::npos)
      << second.err();
  ASSERT_FALSE(first.boot().empty());
  EXPECT_EQ(first.invoke("has_identity")["ok"], true);
  EXPECT_EQ(first.stop(), 0);
}

TEST(Lifecycle, ThePortIsKeptFromRunToRun) {
  TempDir t;
  int port;
  {
    Instance first(t.path());
    ASSERT_TRUE(first.started());
    port = first.port();
    EXPECT_EQ(first.stop(), 0);
  }
  EXPECT_EQ(testing::slurp(t.path() / "data" / "webview" / "port"), std::to_string(port) + "\n");
  Instance again(t.path());
  ASSERT_TRUE(again.started());
  EXPECT_EQ(again.port(), port);
  EXPECT_EQ(again.stop(), 0);

  // Someone else on the port: a new one, said on stderr.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  Instance moved(t.path());
  ASSERT_TRUE(moved.started());
  EXPECT_NE(moved.port(), port);
  EXPECT_NE(moved.err().find("port " + std::to_string(port) + " is taken"), std::string::npos);
  EXPECT_EQ(moved.stop(), 0);
  ::close(holder);
}

TEST(Lifecycle, RestartRunsTheExitHandlerAndStartsAgainOnThePort) {
  TempDir t;
  Instance instance(t.path());
  ASSERT_TRUE(instance.started());
  ASSERT_FALSE(instance.boot().empty());
  EXPECT_EQ(instance.invoke("plugin:process|restart"), nlohmann::json({{"ok", true}, {"value", nullptr}}));
  std::regex line(R"(\[shell\] interface at http://127\.0\.0\.1:([0-9]+)/\?boot=([0-9a-f]{64}))");
  std::vector<std::pair<std::string, std::string>> lines;  // port, boot code
  for (int i = 0; i < 600 && lines.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string text = instance.out();
    lines.clear();
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
      lines.emplace_back((*it)[1], (*it)[2]);
  }
  ASSERT_EQ(lines.size(), 2u) << instance.out() << instance.err();
  EXPECT_EQ(lines[1].first, std::to_string(instance.port()));
  EXPECT_NE(lines[1].second, instance.boot_code());
  EXPECT_TRUE(instance.running());
  expect_exit_handler_ran(instance);
  // the old session ended with the old process
  EXPECT_EQ(instance.invoke("has_identity"), nlohmann::json({{"http", 403}}));
  EXPECT_EQ(instance.stop(), 0);
}

TEST(Lifecycle, ADataDirectoryThatCannotBeMadeStopsStartUp) {
  TempDir t;
  testing::write_text(t.path() / "data", "a file");
  Instance instance(t.path());
  EXPECT_FALSE(instance.started());
  EXPECT_EQ(instance.wait_exit(), 1);
  EXPECT_NE(instance.err().find("failed to create data dir: File exists (os error 17)"), std::string::npos)
      << instance.err();
}

TEST(Lifecycle, UnknownArgumentsAreRefused) {
  TempDir t;
  Instance instance(t.path(), {}, {"--frobnicate"});
  EXPECT_FALSE(instance.started());
  EXPECT_EQ(instance.wait_exit(), 2);
  EXPECT_FALSE(fs::exists(t.path() / "data"));
}

}  // namespace
}  // namespace corvalin
