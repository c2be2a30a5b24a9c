#include "identity/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "crypto/hex.h"
#include "crypto/random.h"
#include "crypto/wipe.h"

namespace corvalin {
namespace {

// Closes on every path; close errors after a successful fsync are ignored.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the error.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

Err os_err(int code) { return Err(os_error_text(code)); }

std::atomic<WriteStepHook> g_step_hook{nullptr};

// 0 to go on with the step, else the errno it fails with.
int before_step(const char* step) {
  WriteStepHook hook = g_step_hook.load();
  return hook ? hook(step) : 0;
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not be buf.
  const char* msg = strerror_r(code, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(code) + ")";
}

Result<void> create_private_dir(const std::filesystem::path& dir) {
  if (dir.empty()) return Ok();
  if (::mkdir(dir.c_str(), 0700) == 0) return Ok();
  int e = errno;
  if (e == ENOENT) {
    // Make the missing parents, then try again.
    std::filesystem::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
      Result<void> up = create_private_dir(parent);
      if (!up) return up;
    }
    if (::mkdir(dir.c_str(), 0700) == 0) return Ok();
    e = errno;
  }
  // An existing folder (or one another writer just made) is fine.
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
  return os_err(e);
}

Result<void> write_file_atomic(const std::filesystem::path& path, ByteView content) {
  const std::filesystem::path folder = folder_of(path);
  // A hidden, unique name beside the target, so the rename stays within
  // one folder (and one file system).
  std::string tmp_name = ".";
  tmp_name += path.filename().string();
  tmp_name += ".tmp-";
  tmp_name += hex_encode(random_array<6>());
  const std::filesystem::path tmp = path.parent_path() / tmp_name;

  if (int code = before_step("create")) return os_err(code);
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return os_err(errno);
  auto fail = [&](int code) {
    ::unlink(tmp.c_str());
    return os_err(code);
  };
  const std::uint8_t* p = content.data();
  std::size_t left = content.size();
  if (int code = before_step("write")) return fail(code);
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (int code = before_step("sync")) return fail(code);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (fd.close() != 0) return fail(errno);
  if (int code = before_step("rename")) return fail(code);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  // The rename itself must reach the disk too; the content is in place
  // already, so a failure here is not the write's.
  if (before_step("sync-folder") != 0) return Ok();
  Fd dirfd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd.get() >= 0) ::fsync(dirfd.get());
  return Ok();
}

Result<Bytes> read_whole_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return os_err(errno);
  Bytes out;
  // Key files are small: one reservation keeps the content from being copied
  // (and left behind) by a growing buffer.
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(static_cast<std::size_t>(st.st_size) + 1);
  std::uint8_t buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      wipe(buf, sizeof buf);
      wipe(out);
      return os_err(e);
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  wipe(buf, sizeof buf);
  return out;
}

Result<void> remove_file(const std::filesystem::path& path, bool missing_ok) {
  if (int code = before_step("remove")) return os_err(code);
  if (::unlink(path.c_str()) == 0) return Ok();
  int e = errno;
  if (e == ENOENT && missing_ok) return Ok();
  return os_err(e);
}

void set_write_step_hook(WriteStepHook hook) { g_step_hook.store(hook); }

bool path_exists(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace corvalin
