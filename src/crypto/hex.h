// Hex text for the command surface: lower-case output, two digits a byte;
// input in either case. The error texts are the system's own ("Odd number of
// digits", "Invalid character 'z' at position 0"). Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "crypto/bytes.h"

namespace corvalin {

std::string hex_encode(ByteView bytes);

// An odd length fails at once; otherwise the first non-hex character fails
// with its byte position and the byte shown as a quoted Latin-1 character.
Result<Bytes> hex_decode(std::string_view text);

// How a byte shows inside the "Invalid character" text: quoted, with the
// quote, the backslash and non-printable characters escaped ('\n', '\'',
// '\u{7f}').
std::string quoted_latin1_char(std::uint8_t byte);

}  // namespace corvalin
