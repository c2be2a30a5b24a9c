/*
 * Records paths as the user picks, shares or saves them, and answers from those records whether a
 * path may be listed, read or previewed. Reading and listing compare the path's text exactly as
 * recorded, while previews also compare resolved paths, so another spelling of a picked or saved
 * file still matches. One mutex guards all the sets, and it is not recursive, so a method must not
 * call another locking method while holding it.
 */
#include "host/grants.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>

namespace corvalin {

namespace {

// realpath allocates the buffer it returns, so it is copied and then freed. A path that cannot be
// resolved, such as a missing file, gives "".
std::string resolved(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return "";
  std::string out = real;
  std::free(real);
  return out;
}

}  // namespace

std::string parent_path_text(const std::string& path) {
  std::size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? "" : path.substr(0, cut);
}

bool is_image_path(const std::string& path) {
  std::size_t dot = path.rfind('.');
  std::size_t slash = path.rfind('/');
  // A dot before the last slash belongs to a folder: in "/a.b/c" the dot is at 2 and the slash at
  // 4, so there is no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* e : {"png", "jpg", "jpeg", "gif", "webp", "bmp"})
    if (ext == e) return true;
  return false;
}

void FileGrants::add_picked(const std::string& path) {
  std::lock_guard<std::mutex> held(mutex_);
  picked_.insert(path);
  picked_dirs_.insert(parent_path_text(path));
  // A path that does not resolve still counts as picked by its text.
  if (std::string real = resolved(path); !real.empty()) picked_canonical_.insert(real);
}

void FileGrants::add_shared_dir(const std::string& dir) {
  // Trailing slashes go because may_show looks up the folder without them: "/a/b//" becomes
  // "/a/b", while "/" stays.
  std::string trimmed = dir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  std::lock_guard<std::mutex> held(mutex_);
  shared_dirs_.insert(trimmed);
}

bool FileGrants::may_show(const std::string& path) const {
  // Must run before the lock below is taken, as is_picked locks the mutex itself. A picked file
  // passes even when hidden or a link.
  if (is_picked(path)) return true;
  std::size_t cut = path.rfind('/');
  if (cut == std::string::npos) return false;
  // For "/f" the cut is at 0 and the folder text would be empty, so the root is named outright.
  std::string dir = cut == 0 ? "/" : path.substr(0, cut);
  std::string name = path.substr(cut + 1);
  if (name.empty() || name[0] == '.' || name == "..") return false;
  {
    std::lock_guard<std::mutex> held(mutex_);
    if (shared_dirs_.count(dir) == 0) return false;
  }
  // lstat does not follow links, so a link reports itself and fails the regular-file test.
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The caller must pass a resolved path, since may_preview looks it up in that form.
void FileGrants::add_saved(const std::string& canonical_path) {
  std::lock_guard<std::mutex> held(mutex_);
  saved_.insert(canonical_path);
}

bool FileGrants::may_read(const std::string& path) const { return may_show(path); }

bool FileGrants::is_picked(const std::string& path) const {
  std::lock_guard<std::mutex> held(mutex_);
  return picked_.count(path) > 0;
}

// Listing a picked file's folder does not open its other entries; may_show still decides on each.
bool FileGrants::may_list(const std::string& dir) const {
  std::lock_guard<std::mutex> held(mutex_);
  return picked_dirs_.count(dir) > 0 || shared_dirs_.count(dir) > 0;
}

bool FileGrants::may_preview(const std::string& path) const {
  if (!is_image_path(path)) return false;
  // Resolved before locking, so a slow disk does not hold up other threads.
  std::string real = resolved(path);
  std::lock_guard<std::mutex> held(mutex_);
  if (picked_.count(path) > 0) return true;
  return !real.empty() && (saved_.count(real) > 0 || picked_canonical_.count(real) > 0);
}

}  // namespace corvalin
