// The four file commands: listing a directory and reading a file in chunks
// (for files the user offers to peers), naming the Desktop folder, and saving
// a received file into it. Plain workers: no lock, no shared state; any
// thread may call them. Only save_file confines its path; the host admits the
// other two for picked files only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace corvalin {

inline constexpr std::uint64_t kMaxChunkBytes = 262144;

struct DirEntry {
  std::string name;
  std::uint64_t size = 0;  // lstat size; 0 for a directory
  bool is_dir = false;     // judged without following links
  std::string path;        // the listed path as passed, a '/', the name
};
nlohmann::ordered_json to_json(const DirEntry& entry);

// command list_directory: directories first, then by full Unicode lower case;
// names that begin with a dot are left out.
Result<std::vector<DirEntry>> list_directory(const std::string& path);

// command read_file_chunk: standard base64 of one read of at most
// min(length, 262144) bytes at offset.
Result<std::string> read_file_chunk(const std::string& path, std::uint64_t offset,
                                    std::uint64_t length);
// The same read, its bytes as they are (the host's binary read route).
Result<std::string> read_file_bytes(const std::string& path, std::uint64_t offset,
                                    std::uint64_t length);

// command get_downloads_dir: the Desktop folder (XDG_DESKTOP_DIR from
// user-dirs.dirs, else ~/Desktop), as configured, not canonicalised.
Result<std::string> get_downloads_dir();

// command save_file: writes data to path inside the Desktop folder through a
// flushed temporary file and a rename. On success `saved_to`, when given,
// receives the canonical target.
Result<void> save_file(const std::string& path, const std::vector<std::uint8_t>& data,
                       std::string* saved_to = nullptr);

// A save's destination after save_file's checks: the folder it lies in,
// opened without following links (its missing folders made), the file name
// in it and the canonical target. Owns the descriptor.
struct SaveTarget {
  int dir_fd = -1;
  std::string name;
  std::string target;
  SaveTarget() = default;
  SaveTarget(SaveTarget&& other) noexcept;
  SaveTarget(const SaveTarget&) = delete;
  SaveTarget& operator=(const SaveTarget&) = delete;
  SaveTarget& operator=(SaveTarget&&) = delete;
  ~SaveTarget();
};

// What a save does with a path that names an existing link: save_file
// follows it (and writes the file it leads to, when that is inside the
// Desktop folder); a save in pieces takes the link as a name that is taken
// like any other, never looking where it leads.
enum class FinalLink { kFollow, kKeep };

// The checks of save_file up to and including the creation of the missing
// folders, with the same error texts.
Result<SaveTarget> prepare_save_target(const std::string& path, FinalLink final_link);

// The temporary name for a target name: photo.jpg -> photo.tmp,
// archive.tar.gz -> archive.tar.tmp, notes -> notes.tmp, .profile -> .profile.tmp.
std::string temp_name_for(const std::string& file_name);

std::string base64_encode(const std::uint8_t* data, std::size_t size);

// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(const std::string& bytes);

}  // namespace corvalin
