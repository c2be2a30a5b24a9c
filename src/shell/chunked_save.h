// Saving a received file in pieces: a file too large to pass through the
// page as one value reaches the Desktop folder as a begun save, appended
// pieces and a commit. Begin runs save_file's path checks and opens a
// private temporary file beside the target; commit flushes it and moves it
// to the target's name, or to the first free "name (n).ext" when that name
// is taken (an existing file is never replaced). Open saves are bounded in
// number, in size and in idle time; whatever is still open at exit is
// removed. Any thread; one mutex over all saves.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/result.h"

namespace corvalin {

struct ChunkedSaveLimits {
  std::size_t max_open = 8;
  std::uint64_t max_file_bytes = 209715200;  // the largest file the interface takes
  std::size_t max_append_bytes = 64u << 20;   // one request body
  std::chrono::milliseconds idle_limit{10 * 60 * 1000};
};

class ChunkedSaves {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit ChunkedSaves(ChunkedSaveLimits limits = {}, Clock clock = nullptr);
  ~ChunkedSaves();  // aborts every open save
  ChunkedSaves(const ChunkedSaves&) = delete;
  ChunkedSaves& operator=(const ChunkedSaves&) = delete;

  // A token (64 hex characters) for a new save to path.
  Result<std::string> begin(const std::string& path);
  Result<void> append(const std::string& token, std::string_view bytes);
  // The canonical path the file was written to.
  Result<std::string> commit(const std::string& token);
  Result<void> abort(const std::string& token);
  // Removes every open save's temporary file (the exit handler's step).
  void abort_all();
  std::size_t open_count() const;

  const ChunkedSaveLimits& limits() const { return limits_; }

 private:
  struct Open;
  void expire_locked();
  void discard_locked(Open& save);

  ChunkedSaveLimits limits_;
  Clock clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Open> saves_;
};

// "report.pdf" -> "report (n).pdf"; "notes" -> "notes (n)";
// "archive.tar.gz" -> "archive.tar (n).gz". Never longer than 255 bytes:
// the stem is cut (between whole characters) to make room for the number.
std::string numbered_name(const std::string& name, int n);

// The temporary names begin gives its files: "." + 16 hex digits + ".part".
bool is_leftover_part_name(const std::string& name);

struct LeftoverSweep {
  std::size_t removed = 0;
  std::uint64_t bytes = 0;
};

// Removes from dir (not below it) the temporary files of saves that a
// killed program left: names of begin's pattern only, plain files of this
// user that no running save holds. Run at start-up.
LeftoverSweep sweep_leftover_saves(const std::string& dir);

}  // namespace corvalin
