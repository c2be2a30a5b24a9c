// Which local files the window may reach: the files the user picked in the
// open dialog (read in chunks, listed in their folder, previewed), the
// folders the user picked to share (listed, and their direct regular
// entries that are not hidden read), and the files saved into the Desktop
// folder this run (previewed). Any thread.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace corvalin {

// The text before the last "/" or "\" ("" when there is none): how the
// interface finds the folder it lists for a picked file.
std::string parent_path_text(const std::string& path);

bool is_image_path(const std::string& path);

class FileGrants {
 public:
  void add_picked(const std::string& path);
  void add_saved(const std::string& canonical_path);
  // A folder picked to be shared, as the dialog returned it.
  void add_shared_dir(const std::string& dir);

  bool may_read(const std::string& path) const;
  bool may_list(const std::string& dir) const;
  bool is_picked(const std::string& path) const;
  bool may_preview(const std::string& path) const;
  // An entry a listing may show: a picked file, or a direct entry of a
  // shared folder that is a regular file (links are not) and not hidden.
  bool may_show(const std::string& path) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> picked_;            // as the dialog returned them
  std::set<std::string> picked_canonical_;  // their resolved forms
  std::set<std::string> picked_dirs_;
  std::set<std::string> shared_dirs_;       // as the dialog returned them
  std::set<std::string> saved_;             // canonical
};

}  // namespace corvalin
