// Which local files the window may reach: the files the user picked in the
// open dialog (read in chunks, listed in their folder, previewed) and the
// files saved into the Desktop folder this run (previewed). Any thread.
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

  bool may_read(const std::string& path) const;
  bool may_list(const std::string& dir) const;
  bool is_picked(const std::string& path) const;
  bool may_preview(const std::string& path) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> picked_;            // as the dialog returned them
  std::set<std::string> picked_canonical_;  // their resolved forms
  std::set<std::string> picked_dirs_;
  std::set<std::string> saved_;             // canonical
};

}  // namespace corvalin
