// Serving the embedded interface: lookup by path, the content type of an
// extension, and brotli decompression. Any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "host/embedded.h"

namespace corvalin {

const EmbeddedFile* find_asset(std::span<const EmbeddedFile> assets, std::string_view path);

// By the extension of the last path component; application/octet-stream
// for anything unknown.
std::string content_type_for(std::string_view path);

// True when the last path component has an extension (history routes such
// as /setup have none and are answered with the entry document).
bool has_extension(std::string_view path);

std::optional<std::string> brotli_decompress(std::string_view compressed);
std::string brotli_compress(std::string_view plain);

}  // namespace corvalin
