// The archive of an update: a tar file, gzip-compressed, holding the program
// and its extension. Only regular files and folders are taken; an absolute
// path, a ".." step, a link or any other kind of entry refuses the whole
// package. Any thread.
#pragma once

#include <filesystem>

#include "core/result.h"

namespace corvalin {

// Unpacks the archive into `into` (an empty folder of ours). On failure the
// folder may hold part of the package; the caller removes it.
Result<void> extract_update_package(const std::filesystem::path& archive,
                                    const std::filesystem::path& into);

}  // namespace corvalin
