// UTF-8 validation with the system's description of the first invalid
// sequence, and Unicode white space (the White_Space property) for trimming
// stored names. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "crypto/bytes.h"

namespace corvalin {

// None for valid UTF-8; otherwise "invalid utf-8 sequence of {n} bytes from
// index {i}" or, when the bytes end inside a sequence, "incomplete utf-8
// byte sequence from index {i}"; {i} is the length of the valid prefix.
std::optional<std::string> utf8_error(ByteView bytes);

bool is_unicode_white_space(char32_t c);

// The text without Unicode white space at either end; safe on any bytes.
std::string_view trim_unicode_white_space(std::string_view text);

// Whether the text begins or ends with Unicode white space.
bool has_outer_white_space(std::string_view text);

}  // namespace corvalin
