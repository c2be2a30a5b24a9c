/*
 * Unpacks a gzip-compressed tar stream in one pass, creating its entries below the target folder.
 * Each header block must pass its checksum, and the entry's size, mode, type and path are judged
 * before anything is created for it. File data follows in pieces of up to 64 KiB, then padding up
 * to a whole block. The first refusal ends the run and leaves what was already written. Success
 * needs at least one entry and an all-zero block after the last.
 */
#include "host/update_package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "shell/os_error.h"

namespace corvalin {

namespace {

constexpr std::size_t kBlock = 512;

// gzclose also closes the descriptor given to gzdopen, so extract_update_package closes it by hand
// only when gzdopen failed.
struct GzFile {
  gzFile file = nullptr;
  ~GzFile() {
    if (file) gzclose(file);
  }
};

// Reads exactly `size` bytes; false at a clean end before the first byte.
Result<bool> read_exact(gzFile file, char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // gzread may return fewer bytes than asked near the end of the stream, so the loop goes on
    // until the piece is full or nothing more comes.
    int n = gzread(file, out + done, static_cast<unsigned>(size - done));
    if (n < 0) return Err("the update package is not a readable archive");
    if (n == 0) {
      if (done == 0) return false;
      return Err("the update package ends in the middle of an entry");
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads a numeric header field: leading spaces, octal digits, then nothing but spaces or NULs.
// "0000644" with a closing NUL gives 420; a field without a digit is refused.
Result<unsigned long long> octal(const char* field, std::size_t size) {
  unsigned long long value = 0;
  std::size_t i = 0;
  while (i < size && field[i] == ' ') ++i;
  bool any = false;
  for (; i < size && field[i] >= '0' && field[i] <= '7'; ++i) {
    value = value * 8 + static_cast<unsigned>(field[i] - '0');
    // Checked after each digit, so the value is at most 2^40 before the next multiplication by 8
    // and cannot overflow.
    if (value > (1ULL << 40)) return Err("the update package is not a readable archive");
    any = true;
  }
  for (; i < size; ++i)
    if (field[i] != ' ' && field[i] != '\0') return Err("the update package is not a readable archive");
  if (!any) return Err("the update package is not a readable archive");
  return value;
}

// A name that fills its field has no closing NUL, so the length is bounded by the field size.
std::string field_text(const char* field, std::size_t size) {
  return std::string(field, strnlen(field, size));
}

// The sum runs over all 512 header bytes as unsigned values, with the checksum's own eight bytes
// (148 to 155) counted as spaces, as they were when the sum was made.
bool checksum_matches(const char* header) {
  auto stored = octal(header + 148, 8);
  if (!stored.ok()) return false;
  unsigned long long sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i)
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
  return sum == *stored;
}

// The entry's path split into steps, "." steps and empty steps dropped.
Result<std::vector<std::string>> entry_steps(const std::string& name) {
  if (name.empty()) return Err("the update package holds an entry without a name");
  if (name[0] == '/') return Err("the update package holds an absolute path: " + name);
  std::vector<std::string> steps;
  std::size_t start = 0;
  // For "./bin//x" the steps are ".", "bin", "" and "x", of which "bin" and "x" are kept. A name
  // such as "./" yields no steps at all.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string step = name.substr(start, end - start);
    if (step == "..") return Err("the update package holds a path outside its folder: " + name);
    if (!step.empty() && step != ".") steps.push_back(step);
    start = end + 1;
  }
  return steps;
}

// An existing folder is fine, since many entries share parents. lstat does not follow links, so a
// link to a folder is not accepted as one.
Result<void> make_dir(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0755) == 0) return {};
  struct stat st;
  if (errno == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return Err("cannot unpack the update: " + path.string() + ": " + os_error(errno));
}

}  // namespace

Result<void> extract_update_package(const std::filesystem::path& archive,
                                    const std::filesystem::path& into) {
  GzFile gz;
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Err("cannot read the update package: " + os_error(errno));
  gz.file = gzdopen(fd, "rb");
  if (gz.file == nullptr) {
    ::close(fd);
    return Err("the update package is not a readable archive");
  }
  std::array<char, kBlock> header{};
  std::vector<char> buffer(64 * 1024);
  bool ended = false;
  std::size_t entries = 0;
  for (;;) {
    auto got = read_exact(gz.file, header.data(), kBlock);
    if (!got.ok()) return got.err();
    if (!*got) break;
    bool zero = std::all_of(header.begin(), header.end(), [](char c) { return c == 0; });
    if (zero) {
      ended = true;
      break;
    }
    if (!checksum_matches(header.data())) return Err("the update package is not a readable archive");
    std::string name = field_text(header.data(), 100);
    if (std::memcmp(header.data() + 257, "ustar", 5) == 0) {
      std::string prefix = field_text(header.data() + 345, 155);
      // GNU tar keeps other data there; only POSIX ustar has a prefix.
      if (!prefix.empty() && std::memcmp(header.data() + 257, "ustar\0", 6) == 0)
        name = prefix + "/" + name;
    }
    char type = header[156];
    auto size = octal(header.data() + 124, 12);
    if (!size.ok()) return size.err();
    auto mode = octal(header.data() + 100, 8);
    if (!mode.ok()) return mode.err();
    if (type == '1' || type == '2')
      return Err("the update package holds a link: " + name);
    // Both '0' and the older NUL mark a regular file; '5' marks a folder.
    if (type != '0' && type != '\0' && type != '5')
      return Err("the update package holds an entry that is neither a file nor a folder: " + name);
    auto steps = entry_steps(name);
    if (!steps.ok()) return steps.err();
    std::filesystem::path target = into;
    // The archive may list a file without listing its folders, so every step but the last is
    // created here.
    for (std::size_t i = 0; i + 1 < steps->size(); ++i) {
      target /= (*steps)[i];
      if (auto made = make_dir(target); !made.ok()) return made;
    }
    if (!steps->empty()) target /= steps->back();
    ++entries;
    if (type == '5') {
      if (*size != 0) return Err("the update package is not a readable archive");
      // An entry without steps stands for the target folder itself, which already exists.
      if (!steps->empty())
        if (auto made = make_dir(target); !made.ok()) return made;
      continue;
    }
    if (steps->empty()) return Err("the update package holds an entry without a name");
    // Only the execute bits count: 0700 becomes 0755 and 0600 becomes 0644, before the umask.
    // Set-user-ID and similar bits are dropped.
    mode_t file_mode = (*mode & 0111) ? 0755 : 0644;
    // O_EXCL makes a second entry with the same path fail instead of overwriting the first.
    int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode);
    if (out < 0) return Err("cannot unpack the update: " + name + ": " + os_error(errno));
    unsigned long long left = *size;
    Result<void> written;
    while (left > 0 && written.ok()) {
      std::size_t take = static_cast<std::size_t>(std::min<unsigned long long>(left, buffer.size()));
      auto piece = read_exact(gz.file, buffer.data(), take);
      if (!piece.ok() || !*piece) {
        written = Err("the update package ends in the middle of an entry");
        break;
      }
      std::size_t off = 0;
      while (off < take) {
        ssize_t n = ::write(out, buffer.data() + off, take - off);
        if (n < 0) {
          if (errno == EINTR) continue;
          written = Err("cannot unpack the update: " + name + ": " + os_error(errno));
          break;
        }
        off += static_cast<std::size_t>(n);
      }
      left -= take;
    }
    if (written.ok() && ::fsync(out) != 0)
      written = Err("cannot unpack the update: " + name + ": " + os_error(errno));
    ::close(out);
    if (!written.ok()) return written;
    // Data is padded to whole blocks: 1000 bytes leave 488 in the last block, so 24 are skipped.
    // For 1024 bytes the outer remainder turns 512 into 0.
    std::size_t pad = static_cast<std::size_t>((kBlock - *size % kBlock) % kBlock);
    if (pad > 0) {
      auto skipped = read_exact(gz.file, buffer.data(), pad);
      if (!skipped.ok() || !*skipped) return Err("the update package ends in the middle of an entry");
    }
  }
  // A stream that stops between entries without the zero block counts as cut short.
  if (!ended || entries == 0) return Err("the update package is not a readable archive");
  return {};
}

}  // namespace corvalin
