/*
 * Turns bytes into hex text and back. hex_decode tests the length, then reads each character
 * through digit_value, and the first one that is no digit ends it with an error that
 * quoted_latin1_char words.
 */
#include "crypto/hex.h"

#include <cstdio>

namespace corvalin {
namespace {

int digit_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-8 form of one Latin-1 code point.
void append_code_point(std::string& out, std::uint8_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else {
    // Two bytes for 0x80 and above: 0xE9 gives 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string hex_encode(ByteView bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

std::string quoted_latin1_char(std::uint8_t c) {
  std::string out = "'";
  switch (c) {
    case '\0': out += "\\0"; break;
    case '\t': out += "\\t"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\'': out += "\\'"; break;
    case '\\': out += "\\\\"; break;
    default:
      // Control characters (C0, DEL, C1), the no-break space and the soft
      // hyphen are not printable and show as a \u{..} escape.
      if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", c);
        out += buf;
      } else {
        append_code_point(out, c);
      }
  }
  out += "'";
  return out;
}

Result<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return Err("Odd number of digits");
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so a byte above 0x7F is quoted as 128 to 255 and not as a negative number.
    unsigned char c = static_cast<unsigned char>(text[i]);
    int v = digit_value(c);
    if (v < 0)
      return Err("Invalid character " + quoted_latin1_char(c) + " at position " +
                 std::to_string(i));
    // An even position sets the high half, the next one adds the low half: "3f" stores 0x30, then
    // 0x3f.
    out[i / 2] = static_cast<std::uint8_t>(i % 2 == 0 ? v << 4 : out[i / 2] | v);
  }
  return out;
}

}  // namespace corvalin
