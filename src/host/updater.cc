/*
 * Looks up a newer release in a manifest, downloads and verifies its package, and switches a
 * versioned installation to it. check_for_update and install_update do the work through a Fetcher.
 * The Updater runs one of them at a time on its own thread and stores each offer found under an
 * rid, which an install has to name. mutex_ guards the run state, the stored offers and the
 * waiting callbacks; the callbacks are called without it. Versions live in folders under
 * prefix/versions, the link prefix/current selects one, and replacing that link is the last step
 * that can fail an install.
 */
#include "host/updater.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "host/minisign.h"
#include "host/plugins.h"
#include "host/process.h"
#include "host/update_package.h"
#include "host/version.h"
#include "shell/os_error.h"

namespace corvalin {

namespace fs = std::filesystem;

namespace {

constexpr const char* kInstallRunningText = "another update is being installed";
constexpr const char* kCheckDuringInstallText = "an update is being installed; check again when it is done";
constexpr const char* kInstallDuringCheckText = "an update check is running; try again when it is done";
constexpr const char* kMalformedManifestText = "the update manifest is malformed";
constexpr const char* kLockName = ".install-lock";
// install_update builds its temporary names from these two prefixes and clean_update_staging
// deletes whatever starts with them, so nothing lasting in the installation folder may be named
// this way.
constexpr const char* kStagingPrefix = ".staging-";
constexpr const char* kLinkPrefix = ".current-";
constexpr int kVersionTimeoutMs = 20000;
constexpr std::size_t kKeptOffers = 16;

// An unset variable and an empty one look the same to the caller, so an empty variable does not
// override a setting.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

// The parts compare as numbers, so 1.10.0 is newer than 1.9.9. Equal versions are not newer, which
// rules out reinstalling the running one.
bool newer(const std::array<unsigned long, 3>& a, const std::array<unsigned long, 3>& b) {
  return a > b;  // lexicographic over MAJOR, MINOR, PATCH
}

// Owns one descriptor, with -1 for none. A move empties the source, so exactly one object closes
// it; take_install_lock depends on this to hand the held lock to its caller.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Removes a staging folder when the install it belongs to ends, however.
class StagingFolder {
 public:
  explicit StagingFolder(fs::path path) : path_(std::move(path)) {}
  ~StagingFolder() {
    // The overload with an error code keeps the destructor from throwing on a failed removal. What
    // stays behind is picked up later by clean_update_staging.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Syncing a file does not cover its name; syncing the folder makes renames inside it, such as the
// new `current` link, last through a crash.
Result<void> fsync_dir(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) return Err(os_error(errno));
  return {};
}

// What the program prints for --version, within a time limit.
Result<std::string> program_version_output(const fs::path& program) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Err(os_error(errno));
  Fd read_end(out[0]);
  auto pid = spawn_process({program.string(), "--version"}, out[1], -1);
  ::close(out[1]);
  if (!pid.ok()) return pid.err();
  std::string text;
  // The deadline is fixed once and each poll gets only the time left, so a program that prints a
  // little at a time cannot extend its limit.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kVersionTimeoutMs);
  bool timed_out = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{read_end.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timed_out = ready == 0;
      break;
    }
    char buffer[512];
    ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > 4096) break;
  }
  // Killed before the wait below, which would otherwise last as long as the program runs.
  if (timed_out) ::kill(*pid, SIGKILL);
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {}
  if (timed_out) return Err("timed out");
  // A program ended by a signal fails here too, even if it printed the right text first.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Err("it failed");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The manifest is not signed: its declared size is only a claim, and the
// download is never let grow past the fixed cap whatever it says.
Result<void> package_size_allowed(const UpdateOffer& offer) {
  if (offer.size > kMaxPackageBytes)
    return Err("the update " + offer.version + " declares a package of " + std::to_string(offer.size) +
               " bytes; the largest taken is " + std::to_string(kMaxPackageBytes) + " bytes (256 MiB)");
  return {};
}

// Looks for two whole words in any order and ignores the rest. For version 1.4.0 the word
// "version:1.4.0" counts and "version:1.4.01" does not. Without this check, a genuine signature
// for another release or system would pass as one for this offer.
Result<void> check_trusted_comment(const std::string& comment, const UpdateOffer& offer,
                                   const std::string& platform) {
  bool version = false, system = false;
  std::istringstream words(comment);
  std::string word;
  while (words >> word) {
    if (word == "version:" + offer.version) version = true;
    if (word == "platform:" + platform) system = true;
  }
  if (!version || !system)
    return Err("the update's signature is for another version or platform (trusted comment: " +
               comment + ")");
  return {};
}

// The lock belongs to the open file, not to the file's presence on disk: closing the Fd or the end
// of the process frees it, so a crash leaves no stale lock. LOCK_NB makes a second install fail at
// once instead of queueing.
Result<Fd> take_install_lock(const fs::path& prefix) {
  Fd lock(::open((prefix / kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0)
    return Err("the installation folder is not writable: " + prefix.string() + ": " + os_error(errno));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Err(kInstallRunningText);
    return Err("cannot lock the installation folder: " + os_error(errno));
  }
  return lock;
}

}  // namespace

// The name serves both as the key into the manifest's platforms and as the platform word demanded
// in the trusted comment, so its spelling has to match what releases are published with.
const char* update_platform() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#else
  return "linux-unknown";
#endif
}

// With the program in /opt/app/versions/1.2.0 the prefix is /opt/app, provided /opt/app/current is
// a symbolic link. For any other layout there is no prefix, and checks and installs are refused.
std::optional<fs::path> installation_prefix(const fs::path& exe_dir) {
  fs::path versions = exe_dir.parent_path();
  if (versions.filename() != "versions") return std::nullopt;
  fs::path prefix = versions.parent_path();
  std::error_code ec;
  if (!fs::is_symlink(prefix / "current", ec)) return std::nullopt;
  return prefix;
}

// Only the first configured endpoint is used, and a non-empty environment variable wins over the
// configuration for both endpoint and key. The prefix stays unset when the program's folder is
// unknown.
UpdaterSettings updater_settings(const AppConfig& config, const std::optional<fs::path>& exe_dir) {
  UpdaterSettings s;
  s.endpoint = config.updater_endpoints.empty() ? "" : config.updater_endpoints.front();
  if (std::string v = env(kUpdateEndpointVariable); !v.empty()) s.endpoint = v;
  s.pubkey = config.updater_pubkey;
  if (std::string v = env(kUpdatePubkeyVariable); !v.empty()) s.pubkey = v;
  s.current_version = program_version();
  s.platform = update_platform();
  if (exe_dir) s.prefix = installation_prefix(*exe_dir);
  return s;
}

// Accepts exactly three groups of digits with dots between: "1.4.0" gives {1, 4, 0}, while "1.4",
// "v1.4.0" and "1.4.0-beta" give nothing.
std::optional<std::array<unsigned long, 3>> parse_version(const std::string& text) {
  std::array<unsigned long, 3> parts{};
  std::size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    std::size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    // Nine digits at most keep the value below 2^32, so stoul cannot throw even where unsigned
    // long has 32 bits.
    if (pos == start || pos - start > 9) return std::nullopt;
    parts[i] = std::stoul(text.substr(start, pos - start));
    if (i < 2) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
  }
  if (pos != text.size()) return std::nullopt;
  return parts;
}

// Has three outcomes: an error for an unusable manifest, an empty optional when there is nothing
// to offer, and an offer. Callers have to test both layers.
Result<std::optional<UpdateOffer>> read_manifest(const std::string& text,
                                                 const std::string& current_version,
                                                 const std::string& platform) {
  // The last argument turns exceptions off; bad text comes back as a discarded value, which the
  // next line tests.
  nlohmann::json manifest = nlohmann::json::parse(text, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) return Err(kMalformedManifestText);
  // A missing field and one of the wrong type look alike here; the caller decides whether that is
  // an error or an empty text.
  auto text_field = [&](const nlohmann::json& from, const char* key) -> std::optional<std::string> {
    auto it = from.find(key);
    if (it == from.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto version = text_field(manifest, "version");
  if (!version) return Err(std::string(kMalformedManifestText) + ": no version");
  auto offered = parse_version(*version);
  if (!offered) return Err(std::string(kMalformedManifestText) + ": the version " + *version +
                           " is not MAJOR.MINOR.PATCH");
  auto current = parse_version(current_version);
  if (!current) return Err("the running version " + current_version + " is not MAJOR.MINOR.PATCH");
  // Decided before the platforms are read, so flaws in that part of the manifest are not reported
  // when the release is no newer.
  if (!newer(*offered, *current)) return std::optional<UpdateOffer>();
  auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object())
    return Err(std::string(kMalformedManifestText) + ": no platforms");
  auto entry = platforms->find(platform);
  // A release without a build for this system counts as no update, not as an error.
  if (entry == platforms->end()) return std::optional<UpdateOffer>();
  if (!entry->is_object()) return Err(std::string(kMalformedManifestText) + ": " + platform);
  UpdateOffer offer;
  offer.version = *version;
  offer.current_version = current_version;
  offer.date = text_field(manifest, "pub_date").value_or("");
  offer.notes = text_field(manifest, "notes").value_or("");
  offer.raw = manifest;
  auto url = text_field(*entry, "url");
  auto signature = text_field(*entry, "signature");
  auto size = entry->find("size");
  // The unsigned test refuses negative and fractional sizes as well as texts. Zero is refused
  // separately.
  if (!url || size == entry->end() || !size->is_number_unsigned() || size->get<unsigned long long>() == 0)
    return Err(std::string(kMalformedManifestText) + ": " + platform + " needs a url and a size");
  offer.url = *url;
  offer.signature = signature.value_or("");
  offer.size = size->get<unsigned long long>();
  if (auto fits = package_size_allowed(offer); !fits.ok()) return fits.err();
  return std::optional<UpdateOffer>(std::move(offer));
}

Result<std::optional<UpdateOffer>> check_for_update(const UpdaterSettings& settings,
                                                    const Fetcher& fetch,
                                                    std::shared_ptr<FetchCancel> cancel) {
  if (!settings.prefix) return Err(kUpdatesUnavailableText);
  if (settings.endpoint.empty()) return Err("no update endpoint is configured");
  if (auto url = parse_https_url(settings.endpoint); !url.ok()) return url.err();
  std::string body;
  auto fetched = fetch(settings.endpoint, [&](const char* data, std::size_t size) -> Result<void> {
    // Tested before appending, so the body in memory never exceeds the cap.
    if (body.size() + size > kMaxManifestBytes) return Err("the update manifest is larger than 64 KiB");
    body.append(data, size);
    return {};
  }, FetchLimits{settings.manifest_within, 0, std::move(cancel)});
  if (!fetched.ok()) return fetched.err();
  return read_manifest(body, settings.current_version, settings.platform);
}

// Works in a fixed order: checks that need no download, download into a staging folder, signature
// over the content, unpacking, a trial run, and only then the switch. Up to the switch, `current`
// still selects the old version, so any failure leaves the installation usable as it was.
Result<void> install_update(const UpdaterSettings& settings, const UpdateOffer& offer,
                            const Fetcher& fetch, std::shared_ptr<FetchCancel> cancel) {
  if (!settings.prefix) return Err(kUpdatesUnavailableText);
  const fs::path& prefix = *settings.prefix;
  // Besides the order of versions, this ensures that offer.version holds only digits and dots. It
  // becomes a folder name and part of a link name below, so no slash or ".." can get into those
  // paths.
  auto offered = parse_version(offer.version);
  auto current = parse_version(settings.current_version);
  if (!offered || !current || !newer(*offered, *current))
    return Err("the update " + offer.version + " is not newer than " + settings.current_version);
  if (auto url = parse_https_url(offer.url); !url.ok()) return url.err();
  if (auto fits = package_size_allowed(offer); !fits.ok()) return fits;

  // Declared before the staging folder and therefore destroyed after it: the lock is still held
  // while staging is removed.
  auto lock = take_install_lock(prefix);
  if (!lock.ok()) return lock.err();

  // Everything that needs no download first: a package with a bad signature
  // envelope is never fetched.
  auto key = parse_minisign_key(settings.pubkey);
  if (!key.ok()) return key.err();
  auto signature = parse_minisign_signature(offer.signature);
  if (!signature.ok()) return signature.err();
  if (auto envelope = verify_minisign_envelope(*key, *signature); !envelope.ok()) return envelope;
  if (auto comment = check_trusted_comment(signature->trusted_comment, offer, settings.platform);
      !comment.ok())
    return comment;

  // mkdtemp writes the chosen name over the X's, so the string holds the real path afterwards.
  // Staging sits inside the prefix because the rename into versions cannot cross file systems.
  std::string pattern = (prefix / (std::string(kStagingPrefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return Err("the installation folder is not writable: " + prefix.string() + ": " + os_error(errno));
  StagingFolder staging{fs::path(pattern)};

  fs::path package = staging.path() / "package.tar.gz";
  Blake2b512 hash;
  unsigned long long received = 0;
  {
    Fd out(::open(package.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (out.get() < 0) return Err("cannot write the update: " + os_error(errno));
    auto fetched = fetch(offer.url, [&](const char* data, std::size_t size) -> Result<void> {
      // With 900 of 1000 declared bytes received, a piece of 100 is taken and one of 101 refused
      // before any of it is written. The file thus never outgrows the declared size.
      if (received + size > offer.size)
        return Err("the update package is larger than its declared size");
      received += size;
      // Hashes the bytes as they arrive, so the package need not be read again for the signature.
      hash.update(data, size);
      std::size_t off = 0;
      while (off < size) {
        ssize_t n = ::write(out.get(), data + off, size - off);
        if (n < 0) {
          if (errno == EINTR) continue;
          return Err("cannot write the update: " + os_error(errno));
        }
        off += static_cast<std::size_t>(n);
      }
      return {};
    }, FetchLimits{settings.package_grace, settings.package_floor_bytes_per_second, std::move(cancel)});
    if (!fetched.ok()) return fetched.err();
    if (received < offer.size) return Err("the update package is smaller than its declared size");
    if (::fsync(out.get()) != 0) return Err("cannot write the update: " + os_error(errno));
  }
  // Has to stay ahead of the unpacking and the trial run: until now only the signature's envelope
  // was checked, not the downloaded content.
  if (auto verified = verify_minisign_prehash(*key, *signature, hash.finish()); !verified.ok())
    return verified;

  fs::path unpacked = staging.path() / "program";
  if (::mkdir(unpacked.c_str(), 0755) != 0) return Err("cannot unpack the update: " + os_error(errno));
  if (auto extracted = extract_update_package(package, unpacked); !extracted.ok()) return extracted;

  fs::path program = unpacked / "corvalin";
  struct stat st;
  if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return Err("the update package holds no program");
  // The trial run shows that the new program starts on this system and is the version offered. The
  // whole output has to match, for example "corvalin 1.4.0", apart from line ends after it.
  std::string expected = "corvalin " + offer.version;
  auto answer = program_version_output(program);
  if (!answer.ok() || *answer != expected)
    return Err("the new program does not report version " + offer.version +
               (answer.ok() ? " (it reports \"" + *answer + "\")" : " (" + answer.error() + ")"));
  std::error_code ec;
  fs::remove(package, ec);

  fs::path versions = prefix / "versions";
  fs::path destination = versions / offer.version;
  // A folder of this version is what an earlier, unfinished install left:
  // the running version is older, and `current` never pointed to it.
  fs::remove_all(destination, ec);
  // Moves the unpacked tree in one step, so a half-copied version folder never appears. The
  // staging folder's destructor then finds only leftovers.
  if (::rename(unpacked.c_str(), destination.c_str()) != 0)
    return Err("cannot install the update: " + os_error(errno));
  // symlink cannot replace an existing name, so the link is made under a temporary one and renamed
  // over `current`. The rename swaps it in one step, and there is no moment without a `current`.
  std::string link_pattern = (prefix / (std::string(kLinkPrefix) + offer.version)).string();
  ::unlink(link_pattern.c_str());
  // The target is relative to the prefix, for example versions/1.4.0, so the link still holds if
  // the whole installation folder is moved.
  fs::path target = fs::path("versions") / offer.version;
  if (::symlink(target.c_str(), link_pattern.c_str()) != 0 ||
      ::rename(link_pattern.c_str(), (prefix / "current").c_str()) != 0) {
    // Kept before the cleanup, which may change errno. The new version's folder goes too, since no
    // link selects it.
    std::string reason = os_error(errno);
    ::unlink(link_pattern.c_str());
    fs::remove_all(destination, ec);
    return Err("cannot switch to the new version: " + reason);
  }
  (void)fsync_dir(prefix);
  // The switch has already happened, so the result of the folder sync above does not turn the
  // install into a failure.
  std::fprintf(stderr, "[updater] installed version %s; it runs after the restart\n",
               offer.version.c_str());
  return {};
}

// Takes the same lock as an install, so the staging of one in progress is never deleted; if the
// lock cannot be had, nothing is cleaned. Leftovers arise when a process ends before its
// destructors run.
void clean_update_staging(const fs::path& prefix) {
  auto lock = take_install_lock(prefix);
  if (!lock.ok()) return;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(prefix, ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(kStagingPrefix, 0) == 0 || name.rfind(kLinkPrefix, 0) == 0) {
      std::error_code removed;
      fs::remove_all(entry.path(), removed);
      std::fprintf(stderr, "[updater] removed what an unfinished update left: %s\n", name.c_str());
    }
  }
}

// Goes through `current` and not the running version's own folder, so a restart after an install
// starts the new version.
fs::path restart_program(const std::optional<fs::path>& exe_dir) {
  if (exe_dir)
    if (auto prefix = installation_prefix(*exe_dir)) return *prefix / "current" / "corvalin";
  return "/proc/self/exe";
}

Updater::Updater(UpdaterSettings settings, Fetcher fetch)
    : settings_(std::move(settings)), fetch_(std::move(fetch)) {}

// The order matters: closed_ first, so no new run can start, then the cancel, then the wait for
// the current run to release its state. The wait has no time limit, unlike the one in shutdown().
Updater::~Updater() {
  {
    std::lock_guard<std::mutex> held(mutex_);
    closed_ = true;
  }
  cancel_->cancel();
  std::thread last;
  {
    std::unique_lock<std::mutex> held(mutex_);
    idle_.wait(held, [&] { return running_ == Running::kNothing; });
    // Moved out and joined without mutex_, so an answer still going out can call back into this
    // object and be refused instead of blocking.
    last = std::move(thread_);
  }
  if (last.joinable()) last.join();
}

// With mutex_ held by the caller. `work` calls release() before it answers
// anyone, so a call that comes in while the answers go out starts afresh
// instead of joining a run that has ended.
void Updater::start(Running what, std::function<void()> work) {
  running_ = what;
  // The last run has released the state already; at most its answers are
  // still going out, which takes no lock.
  if (thread_.joinable()) thread_.join();
  // The new run needs mutex_ to release its state and the caller still holds it, so thread_ is
  // assigned before the run can count as ended.
  thread_ = std::thread(std::move(work));
}

// With mutex_ held by the caller.
void Updater::release() {
  running_ = Running::kNothing;
  idle_.notify_all();
}

void Updater::finish_check(Result<std::optional<UpdateOffer>> found) {
  Answer answer = Err("");
  std::vector<Done> waiters;
  {
    std::lock_guard<std::mutex> held(mutex_);
    if (!found.ok()) {
      answer = found.err();
    } else if (!*found) {
      // A null answer tells the interface that there is no update.
      answer = nlohmann::ordered_json(nullptr);
    } else {
      const UpdateOffer& offer = **found;
      long long rid = next_rid_++;
      offers_[rid] = offer;
      // A check every few minutes makes a handle each time; the interface
      // installs only its latest ones.
      while (offers_.size() > kKeptOffers) offers_.erase(offers_.begin());
      nlohmann::ordered_json handle;
      handle["rid"] = rid;
      handle["currentVersion"] = offer.current_version;
      handle["version"] = offer.version;
      handle["date"] = offer.date;
      handle["body"] = offer.notes;
      // The manifest was parsed as plain json while the handle is an ordered_json; going through
      // text converts one into the other.
      handle["rawJson"] = nlohmann::ordered_json::parse(offer.raw.dump());
      answer = std::move(handle);
    }
    // Emptying the list and releasing happen under one lock, so a check() arriving meanwhile
    // either is in this list or starts a new run. No caller is left waiting without an answer.
    waiters.swap(check_waiters_);
    release();
  }
  for (Done& done : waiters) done(answer);
}

// Callers that arrive while a check runs share it and all get the same answer, with the same rid.
// An install in progress or a closed updater refuses at once.
void Updater::check(Done done) {
  if (!settings_.prefix) return done(Err(kUpdatesUnavailableText));
  std::unique_lock<std::mutex> held(mutex_);
  if (closed_) {
    // Unlocked before answering, since the callback may call the updater again and a std::mutex
    // cannot be taken twice by one thread.
    held.unlock();
    return done(Err(kFetchCancelledText));
  }
  if (running_ == Running::kInstall) {
    held.unlock();
    return done(Err(kCheckDuringInstallText));
  }
  // The first caller joins the list like the later ones, before the run starts, so finish_check
  // treats them all alike.
  check_waiters_.push_back(std::move(done));
  if (running_ == Running::kCheck) return;  // joins the check that runs
  start(Running::kCheck, [this] { finish_check(check_for_update(settings_, fetch_, cancel_)); });
}

// Judges the arguments first, which needs no lock, then the updater's state. On success the answer
// is null.
void Updater::download_and_install(const nlohmann::json& args, Done done) {
  if (!settings_.prefix) return done(Err(kUpdatesUnavailableText));
  if (!args.is_null() && !args.is_object())
    return done(Err("invalid args for command `plugin:updater|download_and_install`: expected an object"));
  auto rid = args.is_object() ? args.find("rid") : args.end();
  // Missing arguments and a missing rid get the same text as an unknown rid, because each means
  // that no found update was named.
  if (!args.is_object() || rid == args.end()) return done(Err("no update to install: check for updates first"));
  if (!rid->is_number_integer())
    return done(Err("invalid args `rid` for command `plugin:updater|download_and_install`: expected an integer"));
  std::unique_lock<std::mutex> held(mutex_);
  auto it = offers_.find(rid->get<long long>());
  // One refusal is picked under the lock and delivered after unlocking. A closed updater is tested
  // first, so during shutdown the caller hears of the cancel and not of a missing offer.
  const char* refusal = nullptr;
  if (closed_) refusal = kFetchCancelledText;
  else if (it == offers_.end()) refusal = "no update to install: check for updates first";
  else if (running_ == Running::kInstall) refusal = kInstallRunningText;
  else if (running_ == Running::kCheck) refusal = kInstallDuringCheckText;
  if (refusal != nullptr) {
    held.unlock();
    return done(Err(refusal));
  }
  // The offer is copied into the closure, because the install runs without mutex_, which guards
  // offers_.
  start(Running::kInstall, [this, offer = it->second, done = std::move(done)] {
    auto installed = install_update(settings_, offer, fetch_, cancel_);
    {
      std::lock_guard<std::mutex> held(mutex_);
      release();
    }
    done(installed.ok() ? Answer(nlohmann::ordered_json(nullptr)) : Answer(installed.err()));
  });
}

namespace {

// Runs an asynchronous operation and waits for its answer.
Answer wait_for(const std::function<void(Updater::Done)>& run) {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<Answer> answer;
  run([&](Answer a) {
    std::lock_guard<std::mutex> held(mutex);
    answer = std::move(a);
    // Notified with the mutex held, so the waiting thread cannot return and destroy the condition
    // variable while this call still uses it.
    ready.notify_all();
  });
  std::unique_lock<std::mutex> held(mutex);
  ready.wait(held, [&] { return answer.has_value(); });
  return std::move(*answer);
}

}  // namespace

Answer Updater::check() {
  return wait_for([this](Done done) { check(std::move(done)); });
}

Answer Updater::download_and_install(const nlohmann::json& args) {
  return wait_for([&](Done done) { download_and_install(args, std::move(done)); });
}

// Does what the destructor does, but waits no longer than `grace`. False means a run is still
// going and its thread was not joined, so the object has to stay alive. After either result new
// checks and installs are refused, and a later call may wait again.
bool Updater::shutdown(std::chrono::milliseconds grace) {
  {
    std::lock_guard<std::mutex> held(mutex_);
    closed_ = true;
  }
  cancel_->cancel();
  std::unique_lock<std::mutex> held(mutex_);
  if (!idle_.wait_for(held, grace, [&] { return running_ == Running::kNothing; })) return false;
  std::thread last = std::move(thread_);
  held.unlock();
  if (last.joinable()) last.join();
  return true;
}

namespace {
// Set when process_updater first runs, so that stop_process_updater can reach the updater without
// creating one.
std::atomic<Updater*> the_process_updater{nullptr};
}  // namespace

// The first call creates the updater, so its config is the one that counts; later calls ignore
// theirs.
Updater& process_updater(const AppConfig& config) {
  // Never destroyed: at exit its thread may still be in a name lookup.
  static Updater* updater = [&] {
    std::error_code ec;
    // The kernel gives the resolved path here: a program started through `current` still shows its
    // real folder under versions, which installation_prefix needs. If the link cannot be read, the
    // folder stays unset and updates are refused.
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    std::optional<fs::path> dir;
    if (!ec) dir = exe.parent_path();
    auto* made = new Updater(updater_settings(config, dir), https_get);
    the_process_updater = made;
    return made;
  }();
  return *updater;
}

// True also when no updater was ever made, since there is then nothing to wait for.
bool stop_process_updater(std::chrono::milliseconds grace) {
  Updater* updater = the_process_updater.load();
  return updater == nullptr || updater->shutdown(grace);
}

}  // namespace corvalin
