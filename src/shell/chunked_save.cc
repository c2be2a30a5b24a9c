#include "shell/chunked_save.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "crypto/hex.h"
#include "crypto/random.h"
#include "shell/files.h"
#include "shell/os_error.h"

namespace corvalin {

namespace {

constexpr const char* kUnknownToken = "no such save in progress";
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
  if (dot == std::string::npos || dot == 0) return name + suffix;
  return name.substr(0, dot) + suffix + name.substr(dot);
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
  auto prepared = prepare_save_target(path);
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
