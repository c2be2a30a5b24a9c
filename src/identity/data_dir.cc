/*
 * Picks the data folder from the environment: an explicit override is used as given, while the XDG
 * and home locations get the application's own subfolder.
 */
#include "identity/data_dir.h"

#include <cstdlib>
#include <string_view>

#include "crypto/bytes.h"
#include "crypto/utf8.h"

namespace corvalin {

std::filesystem::path data_dir() {
  if (const char* env = std::getenv("CORVALIN_DATA_DIR")) {
    std::string_view value(env);
    // A value that is not valid UTF-8 is ignored without a message.
    if (!utf8_error(as_bytes(value))) return std::filesystem::path(value);
  }
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is passed over in favour of HOME, as the XDG specification requires.
  if (xdg != nullptr && std::filesystem::path(xdg).is_absolute()) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return ".";
  }
  return base / kAppIdentifier;
}

}  // namespace corvalin
