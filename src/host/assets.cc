/*
 * Looks up embedded files by path, names their content type and converts data to and from Brotli.
 * The type and the extension test both rest on one helper that cuts a lower-case extension from
 * the last path segment. Nothing here keeps state between calls except a constant type table.
 */
#include "host/assets.h"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <cctype>

namespace corvalin {

// Linear scan for an exact, case-sensitive match; the pointer returned points into the caller's
// span, and nullptr means no entry matched.
const EmbeddedFile* find_asset(std::span<const EmbeddedFile> assets, std::string_view path) {
  for (const auto& asset : assets)
    if (path == asset.path) return &asset;
  return nullptr;
}

namespace {

std::string extension_of(std::string_view path) {
  // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole path is the name. A
  // dot in a directory is thus ignored: "v1.2/app" has no extension.
  std::string_view name = path.substr(path.rfind('/') + 1);
  std::size_t dot = name.rfind('.');
  // A leading dot marks a hidden name, not an extension: ".env" gives "", while "a.min.JS" gives
  // "js".
  if (dot == std::string_view::npos || dot == 0) return "";
  std::string ext(name.substr(dot + 1));
  // The cast to unsigned char matters: tolower is undefined for negative values other than EOF.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

}  // namespace

bool has_extension(std::string_view path) { return !extension_of(path).empty(); }

std::string content_type_for(std::string_view path) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json; charset=utf-8"},
      {"map", "application/json; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"bmp", "image/bmp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"wasm", "application/wasm"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},
      {"txt", "text/plain; charset=utf-8"},
  };
  std::string ext = extension_of(path);
  for (const auto& [e, type] : kTypes)
    if (ext == e) return type;
  return "application/octet-stream";
}

std::optional<std::string> brotli_decompress(std::string_view compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(compressed.data());
  std::size_t avail_in = compressed.size();
  // Starts as "needs more output" so that the loop runs at least once. Truncated input ends it
  // with "needs more input", which becomes nullopt below.
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  char buffer[65536];
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t* next_out = reinterpret_cast<uint8_t*>(buffer);
    std::size_t avail_out = sizeof buffer;
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out,
                                           nullptr);
    // avail_out is what the decoder left unused, so only the bytes written this round are
    // appended.
    out.append(buffer, sizeof buffer - avail_out);
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::string brotli_compress(std::string_view plain) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 64, '\0');
  // Capacity going in, compressed length coming out; out is then cut to it.
  std::size_t size = out.size();
  // Quality 9: the entry document is compressed once per start.
  if (!BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, plain.size(),
                             reinterpret_cast<const uint8_t*>(plain.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    return std::string();
  out.resize(size);
  return out;
}

}  // namespace corvalin
