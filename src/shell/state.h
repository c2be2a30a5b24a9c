// The managed state of one run: the identity slot (registered empty at
// start), the database (registered by the setup step, before any command is
// served, and never replaced), and what commands learn of the application
// (its data directory). Owned by the host for the whole process.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>

#include "db/connection.h"
#include "identity/keys.h"

namespace corvalin {

struct AppHandle {
  std::filesystem::path data_dir;
};

struct ManagedState {
  IdentityState identity;
  std::unique_ptr<DbState> db;  // empty until setup has opened the database
  AppHandle app;
  int instance_lock_fd = -1;  // held for the whole run; released by exit or exec
  std::atomic<bool> exit_handled{false};
};

}  // namespace corvalin
