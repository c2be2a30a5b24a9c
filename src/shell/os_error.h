// The system's description of a failed file operation, in the form the
// back end's error texts end with: "{message} (os error {code})".
#pragma once

#include <cstring>
#include <string>

namespace corvalin {

inline std::string os_error(int code) {
  char buffer[256];
  // GNU strerror_r: returns a pointer that may or may not be the buffer.
  const char* message = strerror_r(code, buffer, sizeof buffer);
  return std::string(message) + " (os error " + std::to_string(code) + ")";
}

}  // namespace corvalin
