// A release server that sends one byte now and then, against an installed
// copy of the real program: however many update checks wait on it, they
// hold none of the bridge's workers, so every other command still answers at
// once; they make one request between them; and SIGTERM still ends the
// program promptly, so the next start finds its data directory free; so
// does a file dialog nobody answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "../shell/temp_dir.h"
#include "instance.h"
#include "tls_server.h"

namespace corvalin {
namespace {

using testing::Instance;
using testing::TempDir;
using testing::TlsReleaseServer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// <prefix>/versions/0.5.0/corvalin and <prefix>/current: the layout in which
// the program checks for updates at all. The program itself is linked in,
// not copied, when the file system allows.
fs::path install_copy(const fs::path& prefix) {
  fs::path folder = prefix / "versions" / "0.5.0";
  fs::create_directories(folder);
  fs::path program = folder / "corvalin";
  std::error_code ec;
  fs::create_hard_link(CORVALIN_BINARY_DIR "/corvalin", program, ec);
  if (ec) fs::copy_file(CORVALIN_BINARY_DIR "/corvalin", program);
  fs::create_directory_symlink("versions/0.5.0", prefix / "current");
  return program;
}

TEST(UpdateWaits, TenWaitingChecksLeaveEveryOtherCommandAnsweredAndTheProgramEnds) {
  TempDir t;
  fs::create_directories(t.path() / "certs");
  TlsReleaseServer server;
  ASSERT_TRUE(server.make_certificates(t.path() / "certs")) << "openssl is needed";
  // Two bytes a second of a manifest: it would take hours to come.
  server.route("/releases/latest.json", {TlsReleaseServer::ok(std::string(16384, ' ') + "{}"), 500ms});
  ASSERT_TRUE(server.start());
  fs::path program = install_copy(t.path() / "prefix");
  std::map<std::string, std::string> env = {
      {"CORVALIN_UPDATE_ENDPOINT", server.url("/releases/latest.json")},
      {"SSL_CERT_FILE", server.authority().string()}};

  auto instance = std::make_unique<Instance>(t.path() / "run", env, std::vector<std::string>{"--no-window"},
                                             program.string());
  ASSERT_TRUE(instance->started()) << instance->err();
  ASSERT_FALSE(instance->boot().empty());

  std::vector<std::thread> checks;
  std::atomic<int> answered{0};
  for (int i = 0; i < 10; ++i)
    checks.emplace_back([&] {
      instance->invoke("plugin:updater|check");
      ++answered;
    });
  for (auto waited = 0ms; server.open_connections() == 0 && waited < 20s; waited += 20ms)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(server.open_connections(), 1) << "the check never reached the release server";
  std::this_thread::sleep_for(300ms);  // every check has reached the program

  // More commands than the bridge has workers, one after another and all at once.
  auto timed = [&](const char* name) {
    auto start = Clock::now();
    auto answer = instance->invoke(name);
    EXPECT_EQ(answer["ok"], true) << name << " " << answer.dump();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  };
  std::chrono::milliseconds slowest{0};
  for (int round = 0; round < 10; ++round)
    for (const char* name : {"has_identity", "is_unlocked", "plugin:notification|is_permission_granted"})
      slowest = std::max(slowest, timed(name));
  std::vector<std::thread> burst;
  std::mutex mutex;
  for (int i = 0; i < 16; ++i)
    burst.emplace_back([&] {
      auto took = timed("has_identity");
      std::lock_guard<std::mutex> held(mutex);
      slowest = std::max(slowest, took);
    });
  for (auto& b : burst) b.join();
  // A command held behind the checks would be answered only once they gave
  // up at their deadline, tens of seconds away: every command being answered
  // while no check has been is what shows that none waited.
  EXPECT_EQ(answered.load(), 0) << "a check answered before the manifest came, or a command waited "
                                   "behind the checks (slowest " << slowest.count() << " ms)";
  EXPECT_EQ(server.requests("/releases/latest.json"), 1) << "the waiting checks made requests of their own";

  auto start = Clock::now();
  ::kill(instance->pid(), SIGTERM);
  int code = instance->wait_exit();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  EXPECT_EQ(code, 0) << instance->err();
  EXPECT_LT(took.count(), 2000) << instance->err();
  for (auto& c : checks) c.join();

  // The data directory is free again.
  instance = std::make_unique<Instance>(t.path() / "run", env, std::vector<std::string>{"--no-window"},
                                        program.string());
  ASSERT_TRUE(instance->started()) << instance->err();
  EXPECT_EQ(instance->stop(SIGTERM), 0);
  server.stop();
}

// The other thing a command waits on: the user. A file dialog left open
// must not keep the program from ending either.
TEST(UpdateWaits, ADialogNobodyAnswersDoesNotKeepTheProgramFromEnding) {
  TempDir t;
  fs::path dialog = t.path() / "dialog.sh";
  fs::path pid_file = t.path() / "dialog.pid";
  testing::write_text(dialog, "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec sleep 60\n");
  fs::permissions(dialog, fs::perms::owner_all);
  Instance instance(t.path() / "run", {{"CORVALIN_DIALOG_COMMAND", dialog.string()}});
  ASSERT_TRUE(instance.started()) << instance.err();
  ASSERT_FALSE(instance.boot().empty());
  std::thread asking([&] { instance.invoke("plugin:dialog|open"); });
  for (auto waited = 0ms; !fs::exists(pid_file) && waited < 10s; waited += 20ms) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(pid_file));

  auto start = Clock::now();
  ::kill(instance.pid(), SIGTERM);
  int code = instance.wait_exit();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  asking.join();
  ::kill(std::stoi(testing::slurp(pid_file)), SIGKILL);
  EXPECT_EQ(code, 0) << instance.err();
  EXPECT_LT(took.count(), 2000);
  EXPECT_NE(instance.err().find("[shell] a command was still running at exit"), std::string::npos) << instance.err();
  // The exit handler still ran.
  bool without = instance.out().find("[db] cr-sqlite extension not found") != std::string::npos;
  EXPECT_EQ(without, instance.err().find("[db] crsql_finalize error on exit: ") != std::string::npos);
}

}  // namespace
}  // namespace corvalin
