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
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "host/config.h"
#include "host/https_client.h"
#include "shell/dispatcher.h"

namespace corvalin {

inline constexpr const char* kUpdateEndpointVariable = "CORVALIN_UPDATE_ENDPOINT";
inline constexpr const char* kUpdatePubkeyVariable = "CORVALIN_UPDATE_PUBKEY";
inline constexpr std::size_t kMaxManifestBytes = 64 * 1024;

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

using Fetcher = std::function<Result<void>(const std::string& url, const BodySink& sink)>;

Result<std::optional<UpdateOffer>> check_for_update(const UpdaterSettings& settings,
                                                    const Fetcher& fetch);

// Installs the offer under settings.prefix; on failure the installation is
// as it was and no staging folder is left. Refused while another install
// (in this or another process) holds the prefix's install lock.
Result<void> install_update(const UpdaterSettings& settings, const UpdateOffer& offer,
                            const Fetcher& fetch);

// Removes what an install cut short (a killed program) left under the
// prefix, unless an install is running now.
void clean_update_staging(const std::filesystem::path& prefix);

// The program a restart runs: <prefix>/current/corvalin in an installed
// program, else the running executable.
std::filesystem::path restart_program(const std::optional<std::filesystem::path>& exe_dir);

// The plug-in commands' side: offers kept under resource ids.
class Updater {
 public:
  Updater(UpdaterSettings settings, Fetcher fetch);
  Answer check();
  Answer download_and_install(const nlohmann::json& args);

 private:
  UpdaterSettings settings_;
  Fetcher fetch_;
  std::mutex mutex_;
  std::map<long long, UpdateOffer> offers_;  // guarded by mutex_
  long long next_rid_ = 1;                   // guarded by mutex_
  std::atomic<bool> installing_{false};
};

// The one updater of this process, made on first use from the configuration.
Updater& process_updater(const AppConfig& config);

}  // namespace corvalin
