// The files built into the program: the interface's files (each compressed
// with brotli, keyed by its path under "/") and the configuration files
// (plain, keyed by file name). Generated at build time; read-only, any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace corvalin {

struct EmbeddedFile {
  const char* path;
  const unsigned char* data;
  std::size_t size;
  std::string_view bytes() const { return {reinterpret_cast<const char*>(data), size}; }
};

std::span<const EmbeddedFile> embedded_assets();        // brotli
std::span<const EmbeddedFile> embedded_config_files();  // plain

}  // namespace corvalin
