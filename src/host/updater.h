// The shell's updater. An installed program lives in
//   <prefix>/versions/<version>/corvalin (+ extensions/crsqlite.so)
// with <prefix>/current a link to the running version's folder. A check reads
// the release manifest over https; an install downloads the package into a
// private staging folder under the prefix, verifies its minisign signature
// against the configured key (the trusted comment must name the version and
// this platform), unpacks it, makes sure the new program answers --version
// with the offered version, moves it to versions/<version> and switches
// `current` with one rename. A program that is not in that layout (a build
// tree) is a developer build: it makes no request at all.
//
// Bounds: a manifest must come within 30 s; a package may be at most 256 MiB
// (a larger declared size is refused before anything is fetched) and must
// come at 64 KiB/s at least, after a grace of 30 s. One check or install
// runs at a time, on the updater's own thread, never on the caller's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/config.h"
#include "host/https_client.h"
#include "shell/dispatcher.h"

namespace corvalin {

inline constexpr const char* kUpdateEndpointVariable = "CORVALIN_UPDATE_ENDPOINT";
inline constexpr const char* kUpdatePubkeyVariable = "CORVALIN_UPDATE_PUBKEY";
inline constexpr std::size_t kMaxManifestBytes = 64 * 1024;
// The largest package taken, whatever the (unsigned) manifest declares: the
// program with its extension is a few MiB.
inline constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{256} << 20;

// "linux-x86_64" and the like: the manifest's key for this build.
const char* update_platform();

// The installation prefix when the executable folder is
// <prefix>/versions/<name> and <prefix>/current is a link; none otherwise.
std::optional<std::filesystem::path> installation_prefix(const std::filesystem::path& exe_dir);

struct UpdaterSettings {
  std::string endpoint;  // the first configured endpoint, or the environment's
  std::string pubkey;
  std::string current_version;
  std::string platform;
  std::optional<std::filesystem::path> prefix;  // none: a developer build
  // The bounds of the transfers (see above); tests shorten them.
  std::chrono::milliseconds manifest_within{30'000};
  std::chrono::milliseconds package_grace{30'000};
  std::uint64_t package_floor_bytes_per_second = 64 * 1024;
};

// The configured endpoint and key, each replaced by its environment variable
// when that is set; the prefix from the running executable's folder.
UpdaterSettings updater_settings(const AppConfig& config,
                                 const std::optional<std::filesystem::path>& exe_dir);

// MAJOR.MINOR.PATCH, each a decimal number; none for anything else.
std::optional<std::array<unsigned long, 3>> parse_version(const std::string& text);

struct UpdateOffer {
  std::string version, current_version, date, notes;
  nlohmann::json raw;
  std::string url, signature;
  unsigned long long size = 0;
};

// The offer of a manifest for this platform, none when it offers nothing
// newer (or nothing for this platform); fails on a malformed manifest.
Result<std::optional<UpdateOffer>> read_manifest(const std::string& text,
                                                 const std::string& current_version,
                                                 const std::string& platform);

using Fetcher = std::function<Result<void>(const std::string& url, const BodySink& sink,
                                           const FetchLimits& limits)>;

// `cancel`, when given, cuts the transfer short from another thread.
Result<std::optional<UpdateOffer>> check_for_update(const UpdaterSettings& settings,
                                                    const Fetcher& fetch,
                                                    std::shared_ptr<FetchCancel> cancel = nullptr);

// Installs the offer under settings.prefix; on failure the installation is
// as it was and no staging folder is left. Refused while another install
// (in this or another process) holds the prefix's install lock.
Result<void> install_update(const UpdaterSettings& settings, const UpdateOffer& offer,
                            const Fetcher& fetch, std::shared_ptr<FetchCancel> cancel = nullptr);

// Removes what an install cut short (a killed program) left under the
// prefix, unless an install is running now.
void clean_update_staging(const std::filesystem::path& prefix);

// The program a restart runs: <prefix>/current/corvalin in an installed
// program, else the running executable.
std::filesystem::path restart_program(const std::optional<std::filesystem::path>& exe_dir);

// The plug-in commands' side: offers kept under resource ids. A check or an
// install runs on the updater's own thread and hands its answer to `done`
// there, so the caller's thread is free while the release server is slow.
// At most one runs at a time: a check while a check runs joins it (one
// request, the same answer for every caller); a check while an install
// runs, and an install while anything runs, are refused at once with a text
// that says why. Any thread; `done` must not call back into the updater.
class Updater {
 public:
  using Done = std::function<void(Answer)>;

  Updater(UpdaterSettings settings, Fetcher fetch);
  // Stops what runs and waits for its thread.
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  void check(Done done);
  void download_and_install(const nlohmann::json& args, Done done);
  // The same, waiting for the answer.
  Answer check();
  Answer download_and_install(const nlohmann::json& args);

  // Cuts short what runs (its callers are answered kFetchCancelledText) and
  // refuses what comes later; waits up to `grace` for the thread. False when
  // it still runs then (a name lookup cannot be cut short).
  bool shutdown(std::chrono::milliseconds grace);

 private:
  enum class Running { kNothing, kCheck, kInstall };
  void start(Running what, std::function<void()> work);
  void release();
  void finish_check(Result<std::optional<UpdateOffer>> found);

  UpdaterSettings settings_;
  Fetcher fetch_;
  std::shared_ptr<FetchCancel> cancel_ = std::make_shared<FetchCancel>();
  std::mutex mutex_;
  std::condition_variable idle_;
  Running running_ = Running::kNothing;  // guarded by mutex_
  bool closed_ = false;                  // guarded by mutex_
  std::vector<Done> check_waiters_;      // guarded by mutex_
  std::thread thread_;                   // guarded by mutex_; the last run's
  std::map<long long, UpdateOffer> offers_;  // guarded by mutex_
  long long next_rid_ = 1;                   // guarded by mutex_
};

// The one updater of this process, made on first use from the configuration
// and kept for the whole run.
Updater& process_updater(const AppConfig& config);
// Shuts the process's updater down when one was made (see shutdown).
bool stop_process_updater(std::chrono::milliseconds grace);

}  // namespace corvalin
