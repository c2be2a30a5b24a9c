// data_dir: the one folder that holds the identity files and the database.
// Resolved afresh on every call (the environment is read each time); it
// creates and checks nothing. Any thread.
#pragma once

#include <filesystem>

namespace corvalin {

inline constexpr const char* kAppIdentifier = "com.corvalin.desktop";

// CORVALIN_DATA_DIR when set to valid UTF-8, unchanged (an empty value is
// the empty path: the working directory). Otherwise the user's data folder
// ($XDG_DATA_HOME when absolute, else $HOME/.local/share) joined with
// kAppIdentifier; "." when neither can be had.
std::filesystem::path data_dir();

}  // namespace corvalin
