// Small-file access for files that must never be seen half written: owner-only
// folders, writes through a temporary file, fsync and an atomic rename, and
// whole-file reads. No locking; any thread. Errors are the OS's own text,
// "{message} (os error {code})".
#pragma once

#include <filesystem>
#include <string>

#include "core/result.h"
#include "crypto/bytes.h"

namespace corvalin {

// "{strerror(code)} (os error {code})".
std::string os_error_text(int code);

// Creates the folder and missing parents with mode 0700; an existing folder
// is left as it is. The empty path means the working directory (nothing to do).
Result<void> create_private_dir(const std::filesystem::path& dir);

// Replaces `path` with `content`: a 0600 temporary beside it, written and
// fsynced, renamed over the target, then the folder fsynced. On failure the
// temporary is removed and the target is untouched.
Result<void> write_file_atomic(const std::filesystem::path& path, ByteView content);

// The whole file (links followed).
Result<Bytes> read_whole_file(const std::filesystem::path& path);

// Removes a file (not a folder). ENOENT counts as done when missing_ok.
Result<void> remove_file(const std::filesystem::path& path, bool missing_ok);

// stat() succeeds (links followed; a folder counts). Any failure is false.
bool path_exists(const std::filesystem::path& path);

// Called just before each step of the writers above that changes the disk
// (creating the temporary, writing it, syncing it, renaming it, syncing the
// folder, removing a file), with the step's name. Returning an errno makes
// that step fail with it. Tests use it to stop or fail a write between any
// two steps; nullptr (the default) runs every step.
using WriteStepHook = int (*)(const char* step);
void set_write_step_hook(WriteStepHook hook);

}  // namespace corvalin
