#include "shell/chunked_save.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "crypto/hex.h"
#include "crypto/random.h"
#include "shell/files.h"
#include "shell/os_error.h"

namespace corvalin {

namespace {

constexpr const char* kUnknownToken = "no such save in progress";
// What a file system holds in one name.
constexpr std::size_t kMaxNameBytes = 255;
// Enough numbered names for any real folder; past that the save fails
// rather than probing without end.
constexpr int kMaxNumbered = 10000;

}  // namespace

struct ChunkedSaves::Open {
  int dir_fd = -1;
  int file_fd = -1;
  std::string name;     // the target's file name
  std::string target;   // canonical, as begin resolved it
  std::string temp;     // the temporary file's name in the same folder
  std::uint64_t written = 0;
  std::chrono::steady_clock::time_point touched;
};

std::string numbered_name(const std::string& name, int n) {
  std::size_t dot = name.rfind('.');
  std::string suffix = " (" + std::to_string(n) + ")";
  bool has_ext = dot != std::string::npos && dot != 0;
  std::string stem = has_ext ? name.substr(0, dot) : name;
  std::string ext = has_ext ? name.substr(dot) : "";
  // An extension too long to keep beside a number goes with the stem.
  if (ext.size() + suffix.size() >= kMaxNameBytes) {
    stem = name;
    ext.clear();
  }
  // The number must fit in the name's 255 bytes: the stem gives way, cut
  // between whole characters.
  std::size_t room = kMaxNameBytes - suffix.size() - ext.size();
  if (stem.size() > room) {
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem.resize(cut);
  }
  return stem + suffix + ext;
}

bool is_leftover_part_name(const std::string& name) {
  // "." + 16 lower-case hex digits + ".part", as begin makes them.
  if (name.size() != 1 + 16 + 5 || name[0] != '.' || name.compare(17, 5, ".part") != 0) return false;
  for (std::size_t i = 1; i <= 16; ++i) {
    char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

LeftoverSweep sweep_leftover_saves(const std::string& dir) {
  LeftoverSweep out;
  int dir_fd = ::open(dir.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (dir_fd < 0) return out;
  DIR* listing = ::fdopendir(::dup(dir_fd));
  if (listing == nullptr) {
    ::close(dir_fd);
    return out;
  }
  std::vector<std::string> names;
  while (struct dirent* d = ::readdir(listing))
    if (is_leftover_part_name(d->d_name)) names.push_back(d->d_name);
  ::closedir(listing);
  for (const auto& name : names) {
    int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    // Only plain files of this user; one that another running save holds
    // locked is on its way, not left over.
    bool leftover = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() &&
                    ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (leftover && ::unlinkat(dir_fd, name.c_str(), 0) == 0) {
      ++out.removed;
      out.bytes += static_cast<std::uint64_t>(st.st_size);
    }
    ::close(fd);
  }
  ::close(dir_fd);
  return out;
}

ChunkedSaves::ChunkedSaves(ChunkedSaveLimits limits, Clock clock)
    : limits_(limits), clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }) {}

ChunkedSaves::~ChunkedSaves() { abort_all(); }

void ChunkedSaves::discard_locked(Open& save) {
  if (save.file_fd >= 0) ::close(save.file_fd);
  if (save.dir_fd >= 0) {
    ::unlinkat(save.dir_fd, save.temp.c_str(), 0);
    ::close(save.dir_fd);
  }
  save.file_fd = save.dir_fd = -1;
}

void ChunkedSaves::expire_locked() {
  auto now = clock_();
  for (auto it = saves_.begin(); it != saves_.end();) {
    if (now - it->second.touched >= limits_.idle_limit) {
      discard_locked(it->second);
      it = saves_.erase(it);
    } else {
      ++it;
    }
  }
}

Result<std::string> ChunkedSaves::begin(const std::string& path) {
  std::lock_guard<std::mutex> held(mutex_);
  expire_locked();
  if (saves_.size() >= limits_.max_open) return Err("too many saves in progress");
  auto prepared = prepare_save_target(path, FinalLink::kKeep);
  if (!prepared.ok()) return prepared.err();
  Open save;
  save.name = prepared->name;
  save.target = prepared->target;
  save.dir_fd = std::exchange(prepared->dir_fd, -1);
  // Hidden and owner-only while it grows; random, so that nothing placed
  // there before is ever opened.
  int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  for (int attempt = 0; attempt < 16 && save.file_fd < 0; ++attempt) {
    save.temp = "." + hex_encode(random_array<8>()) + ".part";
    save.file_fd = ::openat(save.dir_fd, save.temp.c_str(), flags, 0600);
    if (save.file_fd < 0 && errno != EEXIST) break;
  }
  // Held while the save is open, so that a start-up sweep of another
  // instance tells this save from one a killed program left.
  if (save.file_fd >= 0) ::flock(save.file_fd, LOCK_EX | LOCK_NB);
  if (save.file_fd < 0) {
    int code = errno;
    ::close(save.dir_fd);
    return Err("failed to create temp file: " + os_error(code));
  }
  save.touched = clock_();
  std::string token = hex_encode(random_array<32>());
  saves_.emplace(token, std::move(save));
  return token;
}

Result<void> ChunkedSaves::append(const std::string& token, std::string_view bytes) {
  std::lock_guard<std::mutex> held(mutex_);
  expire_locked();
  auto it = saves_.find(token);
  if (it == saves_.end()) return Err(kUnknownToken);
  Open& save = it->second;
  if (bytes.size() > limits_.max_append_bytes) return Err("piece too large");
  if (save.written + bytes.size() > limits_.max_file_bytes) {
    discard_locked(save);
    saves_.erase(it);
    return Err("file too large");
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(save.file_fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int code = errno;
      discard_locked(save);
      saves_.erase(it);
      return Err("failed to write: " + os_error(code));
    }
    done += static_cast<std::size_t>(n);
  }
  save.written += bytes.size();
  save.touched = clock_();
  return Ok();
}

Result<std::string> ChunkedSaves::commit(const std::string& token) {
  std::lock_guard<std::mutex> held(mutex_);
  expire_locked();
  auto it = saves_.find(token);
  if (it == saves_.end()) return Err(kUnknownToken);
  Open save = std::move(it->second);
  saves_.erase(it);
  auto fail = [&](const std::string& text) -> Result<std::string> {
    discard_locked(save);
    return Err(text);
  };
  if (::fsync(save.file_fd) != 0) return fail("failed to sync file: " + os_error(errno));
  int closed = ::close(save.file_fd);
  save.file_fd = -1;
  if (closed != 0) return fail("failed to write: " + os_error(errno));
  ::fchmodat(save.dir_fd, save.temp.c_str(), 0644, 0);
  std::string name = save.name;
  for (int n = 1;; ++n) {
    if (::renameat2(save.dir_fd, save.temp.c_str(), save.dir_fd, name.c_str(), RENAME_NOREPLACE) == 0) break;
    if (errno != EEXIST || n > kMaxNumbered) return fail("failed to rename temp file: " + os_error(errno));
    name = numbered_name(save.name, n);
  }
  ::fsync(save.dir_fd);  // the rename itself survives a power cut
  ::close(save.dir_fd);
  save.dir_fd = -1;
  std::string folder = save.target.substr(0, save.target.size() - save.name.size());
  return folder + name;
}

Result<void> ChunkedSaves::abort(const std::string& token) {
  std::lock_guard<std::mutex> held(mutex_);
  expire_locked();
  auto it = saves_.find(token);
  if (it == saves_.end()) return Err(kUnknownToken);
  discard_locked(it->second);
  saves_.erase(it);
  return Ok();
}

void ChunkedSaves::abort_all() {
  std::lock_guard<std::mutex> held(mutex_);
  for (auto& [token, save] : saves_) discard_locked(save);
  saves_.clear();
}

std::size_t ChunkedSaves::open_count() const {
  std::lock_guard<std::mutex> held(mutex_);
  return saves_.size();
}

}  // namespace corvalin
