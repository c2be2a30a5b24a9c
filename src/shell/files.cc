/*
 * Lists folders, reads files in chunks and saves files under the user's desktop folder. A save
 * runs in two stages: prepare_save_target resolves the path, checks that it lies below the desktop
 * folder and returns an open descriptor of the target's directory; save_file then writes a
 * temporary file through that descriptor and renames it into place. Listing and reading take the
 * path as given, without that check. Errors come back as text built from errno, so errno has to be
 * read before another system call can change it.
 */
#include "shell/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <utility>

#include "crypto/hex.h"
#include "crypto/random.h"
#include "shell/os_error.h"

namespace corvalin {

// The ordered type keeps the keys in the order they are set here.
nlohmann::ordered_json to_json(const DirEntry& entry) {
  nlohmann::ordered_json out;
  out["name"] = entry.name;
  out["size"] = entry.size;
  out["is_dir"] = entry.is_dir;
  out["path"] = entry.path;
  return out;
}

namespace {

// Closes a file descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    // The other object gives up its descriptor before this one closes its own, so at no point do
    // two objects own the same number.
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { int fd = fd_; fd_ = -1; return fd; }
  // Closes what is held and takes over the given descriptor; -1 stands for holding none.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

struct DirCloser {
  void operator()(DIR* d) const { if (d != nullptr) ::closedir(d); }
};

// Length of the valid UTF-8 sequence at s[i], or 0 with `skip` set to the
// length of its longest valid prefix (at least 1).
std::size_t utf8_sequence(const std::string& s, std::size_t i, std::size_t& skip) {
  // Plain char may be signed, so bytes from 0x80 up would compare as negative without the cast.
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = at(i);
  skip = 1;
  if (b < 0x80) return 1;
  std::size_t need;
  // The limits for the second byte only; later bytes take 0x80 to 0xBF. The narrowed cases below
  // shut out overlong forms (E0 80 80), surrogates (ED A0 80) and values above U+10FFFF (F4 90 80
  // 80).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) need = 2;
  else if (b >= 0xE0 && b <= 0xEF) {
    need = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) return 0;
    unsigned char c = at(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (c < l || c > h) return 0;
    // Counts the bytes that fitted so far. For E2 82 41 the third byte fails with skip at 2, so
    // the caller replaces E2 82 as one unit and reads 41 afresh.
    skip = k + 1;
  }
  return need;
}

// Lower-cases by the root locale, so the sort order of a listing does not change with the user's
// language, as it could with the Turkish dotless i.
std::string lower_case(const std::string& utf8) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8));
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Resolves links, "." and ".." to an absolute path. realpath allocates the text with malloc, hence
// the free deleter, and it fails unless the whole path exists.
Result<std::string> canonical(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                        &std::free);
  if (!resolved) return Err(os_error(errno));
  return std::string(resolved.get());
}

// stat follows links, so a link whose target is gone counts as absent.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The entry itself is there and is no link.
bool exists_not_link(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode);
}

// Takes HOME only when it is an absolute path, then the password database under the same
// condition. An empty string means that neither gave one.
std::string home_dir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  struct passwd pw, *found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(::getuid(), &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/')
    return found->pw_dir;
  return "";
}

// Keeps a lone slash: "/a//" becomes "/a", while "//" becomes "/".
std::string strip_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The desktop entry of user-dirs.dirs: "$HOME/..." or an absolute path.
std::string desktop_from_user_dirs(const std::string& home) {
  std::string config;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') config = xdg;
  else config = home + "/.config";
  std::ifstream in(config + "/user-dirs.dirs");
  std::string line, found;
  static const std::string kKey = "XDG_DESKTOP_DIR=";
  while (std::getline(in, line)) {
    std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, kKey.size(), kKey) != 0) continue;
    std::string value = line.substr(start + kKey.size());
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
      value.pop_back();
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    // The character after $HOME must be a slash or the end, so "$HOMEX/a" is ignored. A later
    // usable line replaces an earlier one.
    if (value.rfind("$HOME", 0) == 0 && (value.size() == 5 || value[5] == '/'))
      found = home + value.substr(5);
    else if (!value.empty() && value[0] == '/')
      found = value;
  }
  return found;
}

std::vector<std::string> split_components(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    // Skips empty parts: "a//b/" gives "a" and "b".
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

}  // namespace

// Copies valid sequences and puts one U+FFFD in place of each broken one, so the result is valid
// UTF-8 whatever the input. Progress is certain because skip is at least 1.
std::string utf8_lossy(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t skip;
    std::size_t n = utf8_sequence(bytes, i, skip);
    if (n > 0) {
      out.append(bytes, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += skip;
    }
  }
  return out;
}

// The length rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters. The text
// starts out filled with '=', so the tail code writes only the real digits and the padding is
// already there.
std::string base64_encode(const std::uint8_t* data, std::size_t size) {
  static const char* kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Written in place into the sized text: every chunk a peer gets passes here.
  std::string out((size + 2) / 3 * 4, '=');
  char* at = out.data();
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    at[0] = kAlphabet[v >> 18];
    at[1] = kAlphabet[(v >> 12) & 63];
    at[2] = kAlphabet[(v >> 6) & 63];
    at[3] = kAlphabet[v & 63];
    at += 4;
  }
  // One byte left, such as 0x4D: v is 0x4D0000, the digits are 19 and 16, and the group reads
  // "TQ==".
  if (size - i == 1) {
    std::uint32_t v = data[i] << 16;
    at[0] = kAlphabet[v >> 18];
    at[1] = kAlphabet[(v >> 12) & 63];
  } else if (size - i == 2) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    at[0] = kAlphabet[v >> 18];
    at[1] = kAlphabet[(v >> 12) & 63];
    at[2] = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// Builds the whole list before returning it; one entry that cannot be examined fails the call,
// with no partial result.
Result<std::vector<DirEntry>> list_directory(const std::string& path) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (!dir) return Err("failed to read directory: " + os_error(errno));
  struct Listed {
    DirEntry entry;
    std::string key;
  };
  std::vector<Listed> listed;
  std::string prefix = path;
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end;
    // clearing it first tells the two apart.
    errno = 0;
    struct dirent* d = ::readdir(dir.get());
    if (d == nullptr) {
      if (errno != 0) return Err("failed to read entry: " + os_error(errno));
      break;
    }
    std::string raw = d->d_name;
    if (raw.empty() || raw[0] == '.') continue;  // ".", ".." and hidden entries
    struct stat st;
    // Links are not followed, so a link to a folder is listed as a non-directory with the link's
    // own size.
    if (::fstatat(::dirfd(dir.get()), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return Err("failed to read entry: " + os_error(errno));
    Listed item;
    item.entry.name = utf8_lossy(raw);
    item.entry.is_dir = S_ISDIR(st.st_mode);
    item.entry.size = item.entry.is_dir ? 0 : static_cast<std::uint64_t>(st.st_size);
    item.entry.path = utf8_lossy(prefix + raw);
    item.key = lower_case(item.entry.name);
    listed.push_back(std::move(item));
  }
  // Folders come first, then names without regard to case: folder "b" stands before file "A".
  // Entries with equal keys, such as "a" and "A", keep the order readdir gave.
  std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
    if (a.entry.is_dir != b.entry.is_dir) return a.entry.is_dir;
    return a.key < b.key;  // byte order of the UTF-8 text
  });
  std::vector<DirEntry> entries;
  entries.reserve(listed.size());
  for (auto& item : listed) entries.push_back(std::move(item.entry));
  return entries;
}

Result<std::string> read_file_chunk(const std::string& path, std::uint64_t offset,
                                    std::uint64_t length) {
  auto bytes = read_file_bytes(path, offset, length);
  if (!bytes.ok()) return bytes.err();
  return base64_encode(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
}

// Returns the bytes of a single read, so the result may be shorter than asked. An offset past the
// end of a regular file gives an empty string and no error.
Result<std::string> read_file_bytes(const std::string& path, std::uint64_t offset,
                                    std::uint64_t length) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; the seek below
  // then fails on it as on any pipe.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return Err("failed to open file: " + os_error(errno));
  // off_t is signed; a larger offset would turn negative in the cast below.
  if (offset > static_cast<std::uint64_t>(INT64_MAX))
    return Err("failed to seek: " + os_error(EINVAL));
  if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
    return Err("failed to seek: " + os_error(errno));
  // Capped before the buffer is allocated, so a huge length costs no more memory than one full
  // chunk.
  std::size_t n = static_cast<std::size_t>(std::min(length, kMaxChunkBytes));
  std::string buffer(n, '\0');
  ssize_t got;
  do {
    got = n == 0 ? 0 : ::read(fd.get(), buffer.data(), n);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return Err("failed to read: " + os_error(errno));
  buffer.resize(static_cast<std::size_t>(got));
  return buffer;
}

// Answers the desktop folder: the user-dirs entry if there is a usable one, else Desktop under the
// home folder. The path is not checked for existence here.
Result<std::string> get_downloads_dir() {
  std::string home = strip_trailing_slashes(home_dir());
  if (home.empty()) return Err("could not determine desktop directory");
  std::string desktop = strip_trailing_slashes(desktop_from_user_dirs(home));
  // An entry that names the home folder itself means "no desktop folder";
  // files are never dropped loose into $HOME.
  if (desktop.empty() || desktop == home) desktop = (home == "/" ? "" : home) + "/Desktop";
  return desktop;
}

// Swaps the last extension: "a.tar.gz" gives "a.tar.tmp", ".rc" gives ".rc.tmp". A name that
// already ends in ".tmp" can come back unchanged, which save_file has to handle.
std::string temp_name_for(const std::string& file_name) {
  std::size_t dot = file_name.rfind('.');
  if (dot == std::string::npos || dot == 0) return file_name + ".tmp";
  return file_name.substr(0, dot) + ".tmp";
}

// Owns dir_fd until someone takes it and leaves -1 behind, as the move constructor and save_file
// do.
SaveTarget::~SaveTarget() {
  if (dir_fd >= 0) ::close(dir_fd);
}

SaveTarget::SaveTarget(SaveTarget&& other) noexcept
    : dir_fd(std::exchange(other.dir_fd, -1)), name(std::move(other.name)), target(std::move(other.target)) {}

// On success the caller owns an open descriptor of the target's directory and a bare file name to
// use with it. Folders are created only after all the path checks passed, apart from the desktop
// folder itself.
Result<SaveTarget> prepare_save_target(const std::string& path, FinalLink final_link) {
  // C calls stop at a NUL, so the system would see a shorter path than the one checked here.
  if (path.find('\0') != std::string::npos) return Err("path contains a NUL byte");
  auto desktop = get_downloads_dir();
  if (!desktop.ok()) return desktop.err();
  // A Linux home often has no Desktop folder yet; it is the one directory
  // made before the check, and only when its parent exists. Made first, so
  // that the folders still to create below are counted against it.
  if (!exists(*desktop)) ::mkdir(desktop->c_str(), 0755);

  // Resolve the target without creating anything.
  std::string target;
  std::vector<std::string> to_create;
  std::string name;
  // With kFollow an existing link is replaced by what it points to. Otherwise a link takes the
  // other branch, where only its parent is resolved and its own name is kept.
  if (final_link == FinalLink::kFollow ? exists(path) : exists_not_link(path)) {
    auto resolved = canonical(path);
    if (!resolved.ok()) return Err("failed to canonicalize path: " + resolved.error());
    target = *resolved;
    name = target.substr(target.rfind('/') + 1);
  } else {
    std::string trimmed = strip_trailing_slashes(path);
    if (trimmed.empty() || trimmed == "/") return Err("path has no parent directory");
    std::size_t slash = trimmed.rfind('/');
    std::string parent = slash == std::string::npos ? "" : trimmed.substr(0, slash == 0 ? 1 : slash);
    name = trimmed.substr(slash == std::string::npos ? 0 : slash + 1);
    // The nearest ancestor that exists; the rest are directories to create.
    std::string probe = strip_trailing_slashes(parent);
    // Walks up until something exists. For /home/u/Desktop/x/y/f.txt with only Desktop there,
    // to_create becomes x, y and probe ends at Desktop. A bare "f.txt" has an empty parent and
    // fails below.
    while (!probe.empty() && !exists(probe)) {
      std::size_t cut = probe.rfind('/');
      std::string component = probe.substr(cut == std::string::npos ? 0 : cut + 1);
      if (!component.empty()) to_create.insert(to_create.begin(), component);
      probe = cut == std::string::npos ? "" : strip_trailing_slashes(probe.substr(0, cut == 0 ? 1 : cut));
    }
    if (probe.empty()) return Err("failed to canonicalize parent: " + os_error(ENOENT));
    auto base_parent = canonical(probe);
    if (!base_parent.ok()) return Err("failed to canonicalize parent: " + base_parent.error());
    if (name.empty() || name == "." || name == "..") return Err("path has no file name");
    target = *base_parent;
    for (const auto& dir : to_create) target += (target == "/" ? "" : "/") + dir;
    target += (target == "/" ? "" : "/") + name;
  }

  std::string base;
  {
    // The target is already free of links, so the base must be resolved too, or a desktop folder
    // that is itself a link would match nothing.
    auto resolved = canonical(*desktop);
    if (!resolved.ok()) return Err("failed to canonicalize base dir: " + resolved.error());
    base = *resolved;
  }
  std::string escapes = "path escapes allowed directory: " + target;
  // The closing slash matters: without it /home/u/Desktop2/f would pass as lying in
  // /home/u/Desktop.
  std::string inside = base == "/" ? "/" : base + "/";
  if (target.size() <= inside.size() || target.compare(0, inside.size(), inside) != 0)
    return Err(escapes);
  // These parts were joined on as plain text, never resolved, so a ".." among them could climb out
  // although the prefix matched.
  for (const auto& dir : to_create)
    if (dir == "." || dir == "..") return Err(escapes);
  // For a followed link this is the name of the file it points to, so an innocent-looking link to
  // a dot-file is refused as well.
  if (name.empty() || name[0] == '.') return Err("refusing to write a dot-file: " + target);

  // From here on every step is relative to a directory opened without
  // following links, so a component swapped for a link after the check
  // cannot lead the write out of the folder.
  std::vector<std::string> below = split_components(target.substr(inside.size()));
  below.pop_back();  // the file name
  // Every folder to create lies below the Desktop folder (checked above).
  if (to_create.size() > below.size()) return Err(escapes);
  // With a, x, y below the base and x, y to create, existing is 1: a is only opened, x and y are
  // made first.
  std::size_t existing = below.size() - to_create.size();
  Fd dir(::open(base.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (dir.get() < 0) return Err("failed to create dirs: " + os_error(errno));
  for (std::size_t i = 0; i < below.size(); ++i) {
    // EEXIST is accepted because the folder may have appeared since the check; the open below
    // still refuses it if it is a link or no directory.
    if (i >= existing && ::mkdirat(dir.get(), below[i].c_str(), 0755) != 0 && errno != EEXIST)
      return Err("failed to create dirs: " + os_error(errno));
    Fd next(::openat(dir.get(), below[i].c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (next.get() < 0) return Err("failed to create dirs: " + os_error(errno));
    dir = std::move(next);
  }
  SaveTarget out;
  out.dir_fd = dir.release();
  out.name = name;
  out.target = target;
  return out;
}

// Writes everything to a temporary file in the target's own directory, syncs it, then renames it
// over the target. The sync has to come before the rename, or a crash could leave the new name on
// incomplete data.
Result<void> save_file(const std::string& path, const std::vector<std::uint8_t>& data,
                       std::string* saved_to) {
  auto prepared = prepare_save_target(path, FinalLink::kFollow);
  if (!prepared.ok()) return prepared.err();
  // Takes the descriptor out of the SaveTarget, whose destructor would otherwise close it a second
  // time.
  Fd dir(std::exchange(prepared->dir_fd, -1));
  const std::string& name = prepared->name;
  const std::string& target = prepared->target;

  // The temporary file: the name fixed by the target's, or a unique one when
  // that name is taken (by another save, a link, anything: never touched).
  std::string temp = temp_name_for(name);
  int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  const std::string stem = temp.substr(0, temp.size() - 4);
  // When the derived name equals the target's, as for "x.tmp", nothing is opened and the loop goes
  // straight to a random name.
  Fd file(temp == name ? -1 : ::openat(dir.get(), temp.c_str(), flags, 0644));
  for (int attempt = 0; file.get() < 0 && attempt < 16; ++attempt) {
    // Only a taken name is worth another try; other errors end the loop. If temp equals name no
    // open was made, so errno says nothing yet.
    if (temp != name && errno != EEXIST) break;
    temp = stem + "." + hex_encode(random_array<6>()) + ".tmp";
    file.reset(::openat(dir.get(), temp.c_str(), flags, 0644));
  }
  if (file.get() < 0) return Err("failed to create temp file: " + os_error(errno));

  // The message is passed in finished, so errno has been read before the close and unlink here can
  // overwrite it.
  auto discard = [&](const std::string& text) -> Result<void> {
    file.reset();
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return Err(text);
  };
  std::size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(file.get(), data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return discard("failed to write: " + os_error(errno));
    // write may take only part of the data; the loop goes on from where it stopped.
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(file.get()) != 0) return discard("failed to sync file: " + os_error(errno));
  // Closed by hand because close can report a late write error, which the destructor would drop.
  // release() keeps the descriptor from being closed twice.
  if (::close(file.release()) != 0) return discard("failed to write: " + os_error(errno));
  if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) {
    // Saved first, since the unlink may change errno.
    int code = errno;
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return Err("failed to rename temp file: " + os_error(code));
  }
  ::fsync(dir.get());  // the rename itself survives a power cut
  // Set only on success; it holds the resolved path, which may differ from the one passed in.
  if (saved_to != nullptr) *saved_to = target;
  return Ok();
}

}  // namespace corvalin
