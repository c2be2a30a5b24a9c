// The updater's bounds against a real loopback release server: a manifest
// that comes one byte at a time fails at its deadline, a package below the
// floor speed fails, a pulled cancel ends a waiting transfer at once, a
// package declared above the cap is refused before it is asked for, and
// callers who check while a check runs join it instead of starting another.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/https_client.h"
#include "host/updater.h"
#include "tls_server.h"

namespace corvalin {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class UpdaterBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvalin_bounds_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_TRUE(server_.make_certificates(dir_)) << "openssl is needed";
    ASSERT_TRUE(server_.start());
    ::setenv("SSL_CERT_FILE", server_.authority().c_str(), 1);
    // Eight bytes of head a second: a per-read timeout never fires.
    server_.route("/drip", {testing::TlsReleaseServer::ok(std::string(4096, 'x')), 125ms});
    settings_.endpoint = server_.url("/drip");
    settings_.current_version = "0.5.0";
    settings_.platform = update_platform();
    settings_.prefix = dir_;
    settings_.manifest_within = 2000ms;
  }
  void TearDown() override {
    server_.stop();
    ::unsetenv("SSL_CERT_FILE");
    fs::remove_all(dir_);
  }

  static std::string manifest(unsigned long long size, const std::string& url) {
    return R"({"version":"0.6.0","platforms":{")" + std::string(update_platform()) + R"(":{"url":")" + url +
           R"(","size":)" + std::to_string(size) + R"(,"signature":"s"}}})";
  }

  fs::path dir_;
  testing::TlsReleaseServer server_;
  UpdaterSettings settings_;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST_F(UpdaterBounds, ADrippingManifestFailsAtItsDeadline) {
  auto start = Clock::now();
  auto found = check_for_update(settings_, https_get);
  double took = seconds_since(start);
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error(), "the update server did not answer within 2 s");
  // The deadline, not a per-read timeout: well before the drip would end
  // (4 KiB at 8 bytes a second) and not before the deadline.
  EXPECT_GE(took, 1.9);
  EXPECT_LT(took, 10.0);
}

TEST_F(UpdaterBounds, ATransferBelowTheFloorSpeedFails) {
  std::string body;
  auto got = https_get(server_.url("/drip"), [&](const char* d, std::size_t n) -> Result<void> {
    body.append(d, n);
    return {};
  }, FetchLimits{500ms, 64 * 1024, nullptr});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "the update download is slower than 64 KiB/s");
  // And one that keeps above it passes.
  server_.route("/quick", {testing::TlsReleaseServer::ok(std::string(200 * 1024, 'q')), 0ms});
  body.clear();
  auto quick = https_get(server_.url("/quick"), [&](const char* d, std::size_t n) -> Result<void> {
    body.append(d, n);
    return {};
  }, FetchLimits{500ms, 64 * 1024, nullptr});
  ASSERT_TRUE(quick.ok()) << quick.error();
  EXPECT_EQ(body.size(), 200u * 1024);
}

TEST_F(UpdaterBounds, APulledCancelEndsAWaitingTransferAtOnce) {
  auto cancel = std::make_shared<FetchCancel>();
  std::thread puller([cancel] {
    std::this_thread::sleep_for(300ms);
    cancel->cancel();
  });
  auto start = Clock::now();
  auto got = https_get(server_.url("/drip"), [](const char*, std::size_t) -> Result<void> { return {}; },
                       FetchLimits{60'000ms, 0, cancel});
  double took = seconds_since(start);
  puller.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), kFetchCancelledText);
  EXPECT_LT(took, 3.0);
  // Once pulled, nothing more is fetched.
  EXPECT_EQ(https_get(server_.url("/drip"), [](const char*, std::size_t) -> Result<void> { return {}; },
                      FetchLimits{60'000ms, 0, cancel})
                .error(),
            kFetchCancelledText);
}

TEST_F(UpdaterBounds, APackageDeclaredAboveTheCapIsRefusedBeforeItIsAskedFor) {
  struct Case {
    unsigned long long size;
    bool refused;
  };
  for (Case c : {Case{8ull << 30, true}, Case{kMaxPackageBytes + 1, true}, Case{kMaxPackageBytes, false}}) {
    SCOPED_TRACE(c.size);
    server_.route("/releases/latest.json",
                  {testing::TlsReleaseServer::ok(manifest(c.size, server_.url("/big.tar.gz"))), 0ms});
    settings_.endpoint = server_.url("/releases/latest.json");
    auto found = check_for_update(settings_, https_get);
    if (!c.refused) {
      ASSERT_TRUE(found.ok()) << found.error();
      ASSERT_TRUE(*found);
      continue;
    }
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error(), "the update 0.6.0 declares a package of " + std::to_string(c.size) +
                                 " bytes; the largest taken is 268435456 bytes (256 MiB)");
    // An offer made some other way is refused by the install as well.
    UpdateOffer offer;
    offer.version = "0.6.0";
    offer.url = server_.url("/big.tar.gz");
    offer.size = c.size;
    auto installed = install_update(settings_, offer, https_get);
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), found.error());
  }
  EXPECT_EQ(server_.requests("/big.tar.gz"), 0);
}

TEST_F(UpdaterBounds, ChecksWhileACheckRunsJoinItAndAnInstallIsRefused) {
  Updater updater(settings_, https_get);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> answers;
  auto start = Clock::now();
  for (int i = 0; i < 10; ++i)
    updater.check([&](Answer a) {
      std::lock_guard<std::mutex> held(mutex);
      answers.push_back(a.ok() ? "ok" : a.error());
      changed.notify_all();
    });
  // The callers were not kept waiting: all ten calls returned at once.
  EXPECT_LT(seconds_since(start), 0.5);
  EXPECT_EQ(updater.download_and_install({{"rid", 1}}).error(),
            "no update to install: check for updates first");
  std::unique_lock<std::mutex> held(mutex);
  ASSERT_TRUE(changed.wait_for(held, 20s, [&] { return answers.size() == 10; }));
  for (const auto& a : answers) EXPECT_EQ(a, "the update server did not answer within 2 s");
  EXPECT_EQ(server_.requests("/drip"), 1);
}

TEST_F(UpdaterBounds, AnInstallWhileACheckRunsIsRefusedAndShutdownEndsTheCheck) {
  // An offer to install, from a quick manifest first.
  server_.route("/releases/latest.json",
                {testing::TlsReleaseServer::ok(manifest(5, server_.url("/p.tar.gz"))), 0ms});
  UpdaterSettings quick = settings_;
  quick.endpoint = server_.url("/releases/latest.json");
  int calls = 0;
  Updater updater(quick, [&](const std::string& url, const BodySink& sink, const FetchLimits& limits) {
    // The second check goes to the dripping path, with a long deadline.
    return https_get(++calls == 1 ? url : server_.url("/drip"), sink,
                     FetchLimits{60'000ms, limits.floor_bytes_per_second, limits.cancel});
  });
  auto handle = updater.check();
  ASSERT_TRUE(handle.ok()) << handle.error();
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::string> waiting;
  updater.check([&](Answer a) {
    std::lock_guard<std::mutex> held(mutex);
    waiting = a.ok() ? "ok" : a.error();
    changed.notify_all();
  });
  EXPECT_EQ(updater.download_and_install({{"rid", (*handle)["rid"]}}).error(),
            "an update check is running; try again when it is done");
  auto start = Clock::now();
  EXPECT_TRUE(updater.shutdown(2000ms));
  EXPECT_LT(seconds_since(start), 2.0);
  std::unique_lock<std::mutex> held(mutex);
  ASSERT_TRUE(changed.wait_for(held, 5s, [&] { return waiting.has_value(); }));
  EXPECT_EQ(*waiting, kFetchCancelledText);
  EXPECT_EQ(updater.check().error(), kFetchCancelledText);
}

}  // namespace
}  // namespace corvalin
