// Start and end of a real `corvalin --no-window`: the exit handler on SIGTERM
// and SIGINT, one instance per data directory, the kept port, and start-up
// failures.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>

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

// While the program starts again, another process tries to take the
// instance lock as fast as it can: the lock must never be free.
TEST(Lifecycle, RestartHoldsTheInstanceLockThroughout) {
  TempDir t;
  Instance instance(t.path());
  ASSERT_TRUE(instance.started());
  ASSERT_FALSE(instance.boot().empty());
  fs::path lock_path = t.path() / "data" / "corvalin.lock";
  ASSERT_TRUE(fs::exists(lock_path));
  EXPECT_EQ(instance.invoke("plugin:process|restart"), nlohmann::json({{"ok", true}, {"value", nullptr}}));
  int taken = 0, tries = 0;
  std::string marker = "[shell] interface at ";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string out = instance.out();
    std::size_t first = out.find(marker);
    if (first != std::string::npos && out.find(marker, first + 1) != std::string::npos) break;
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
      ++tries;
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ++taken;
      ::close(fd);  // and with it the lock, at once
    }
  }
  EXPECT_EQ(taken, 0) << "the lock was free " << taken << " times in " << tries << " tries";
  EXPECT_GT(tries, 0);
  EXPECT_TRUE(instance.running()) << instance.err();
  // Still exactly one holder: a second program is refused.
  Instance second(t.path(), {{"HOME", (t.path() / "other-home").string()}});
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_NE(second.err().find("another Corvalin is already running with this data directory"), std::string::npos);
  EXPECT_EQ(instance.stop(), 0);
}

// The browser starts on a private page that forwards once to the boot URL:
// its command line, which any local process can read, carries no code.
TEST(Lifecycle, TheBrowserCommandLineCarriesNoBootCode) {
  TempDir t;
  fs::path args_file = t.path() / "browser-args";
  fs::path browser = t.path() / "browser.sh";
  testing::write_text(browser, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                   args_file.string() + ".tmp'\nmv '" + args_file.string() + ".tmp' '" +
                                   args_file.string() + "'\nexec sleep 600\n");
  fs::permissions(browser, fs::perms::owner_all);
  Instance instance(t.path(), {{"CORVALIN_BROWSER", browser.string()}}, {});
  for (int i = 0; i < 1200 && !fs::exists(args_file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(args_file)) << instance.err();
  std::string args = testing::slurp(args_file);
  fs::path page = t.path() / "data" / "webview" / "boot.html";
  EXPECT_NE(args.find("--app=file://" + page.string() + "\n"), std::string::npos) << args;
  EXPECT_EQ(args.find("boot="), std::string::npos) << args;

  struct stat st;
  ASSERT_EQ(::stat(page.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string html = testing::slurp(page);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(html, m, std::regex(R"re(location\.replace\("http://127\.0\.0\.1:([0-9]+)/\?boot=([0-9a-f]{64})"\))re")))
      << html;
  int port = std::stoi(m[1]);
  EXPECT_EQ(testing::slurp(t.path() / "data" / "webview" / "port"), std::to_string(port) + "\n");
  EXPECT_EQ(args.find(m[2].str()), std::string::npos);
  instance.attach(port, m[2]);
  // The browser comes from a file, so its boot is a cross-site navigation,
  // after which a redirect would not carry the SameSite=Strict cookie: the
  // answer sets it and refreshes to "/" from the bridge's own origin.
  auto booted = instance.client().Get("/?boot=" + m[2].str(), {{"Sec-Fetch-Site", "cross-site"}});
  ASSERT_TRUE(booted);
  EXPECT_EQ(booted->status, 200);
  EXPECT_EQ(booted->body, "<!doctype html>\n<meta http-equiv=\"refresh\" content=\"0;url=/\">\n");
  EXPECT_EQ(booted->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(booted->get_header_value("Cache-Control"), "no-store");
  std::string set = booted->get_header_value("Set-Cookie");
  ASSERT_TRUE(std::regex_search(set, m, std::regex("^corvalin_session=([0-9a-f]{64}); HttpOnly; SameSite=Strict; Path=/$")))
      << set;
  auto entry = instance.client().Get("/", {{"Cookie", "corvalin_session=" + m[1].str()}});
  EXPECT_EQ(entry->status, 200);
  // Used once, the page is gone and its code dead.
  EXPECT_FALSE(fs::exists(page));
  EXPECT_EQ(instance.client().Get("/?boot=" + instance.boot_code())->status, 403);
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
