// Child processes of the host (the window's browser, the file dialog): started
// with no descriptor of ours but the three standard ones, so a child never
// holds the bridge's socket, the database or the instance lock.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/result.h"

namespace corvalin {

// Starts argv[0] (looked up on PATH when it has no slash) with stdin from
// /dev/null, stdout to stdout_fd and stderr to stderr_fd (-1: /dev/null).
Result<pid_t> spawn_process(const std::vector<std::string>& argv, int stdout_fd, int stderr_fd);

struct Captured {
  int exit_code = -1;  // -1 when ended by a signal
  std::string out;
};

// Runs argv to its end and returns its standard output.
Result<Captured> run_and_capture(const std::vector<std::string>& argv);

}  // namespace corvalin
