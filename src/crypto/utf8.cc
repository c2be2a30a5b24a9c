/*
 * Validates UTF-8 and trims Unicode white space from the ends of a text. Validation walks forward
 * one whole sequence at a time and stops at the first bad one. Trimming works without validating
 * first: it decodes forms of one to three bytes, which is enough because the white-space table
 * ends at U+3000, and its backward scan reuses the forward decoder.
 */
#include "crypto/utf8.h"

namespace corvalin {
namespace {

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// The length of the encoded white-space code point that starts at `i` in
// `s`, or 0. Works on bytes, so any input is safe.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  // Tries growing lengths until one decodes. For E3 80 80, lengths 1 and 2 match no form, and
  // length 3 gives 0x3 << 12 = U+3000, so the result is 3.
  for (std::size_t len = 1; len <= 3 && i + len <= s.size(); ++len) {
    // A continuation byte cannot start a code point, so longer pieces are pointless.
    if (len > 1 && static_cast<std::uint8_t>(s[i]) < 0xC0) break;
    std::string_view piece = s.substr(i, len);
    if (len == 1 && static_cast<std::uint8_t>(piece[0]) < 0x80)
      return is_unicode_white_space(static_cast<unsigned char>(piece[0])) ? 1 : 0;
    auto u = [&](std::size_t k) { return static_cast<std::uint8_t>(piece[k]); };
    char32_t cp = 0;
    if (len == 2 && (u(0) & 0xE0) == 0xC0 && is_continuation(u(1)))
      cp = char32_t((u(0) & 0x1F) << 6 | (u(1) & 0x3F));
    else if (len == 3 && (u(0) & 0xF0) == 0xE0 && is_continuation(u(1)) &&
             is_continuation(u(2)))
      cp = char32_t((u(0) & 0x0F) << 12 | (u(1) & 0x3F) << 6 | (u(2) & 0x3F));
    else
      continue;
    return is_unicode_white_space(cp) ? len : 0;
  }
  return 0;
}

// The length of the encoded white-space code point that ends at `end`, or 0.
std::size_t white_space_before(std::string_view s, std::size_t end) {
  // The match must fill the gap to `end` exactly. For 61 C2 A0 with end 3, length 1 starts on A0
  // and fails; length 2 starts on C2, decodes U+00A0 and is returned.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len)
    if (white_space_at(s.substr(0, end), end - len) == len) return len;
  return 0;
}

}  // namespace

std::optional<std::string> utf8_error(ByteView bytes) {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t first = bytes[i];
    if (first < 0x80) {
      ++i;
      continue;
    }
    // The second byte's range depends on the first: it excludes overlong
    // forms, surrogates and code points above U+10FFFF.
    std::size_t width = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (first >= 0xC2 && first <= 0xDF) {
      width = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
      width = 3;
      // E0 followed by less than A0 would encode a value below U+0800, which fits in two bytes.
      if (first == 0xE0) lo = 0xA0;
      // ED followed by A0 or more would encode a surrogate, from U+D800 up.
      if (first == 0xED) hi = 0x9F;
    } else if (first >= 0xF0 && first <= 0xF4) {
      width = 4;
      if (first == 0xF0) lo = 0x90;
      if (first == 0xF4) hi = 0x8F;
    }
    auto invalid = [&](std::size_t len) {
      return "invalid utf-8 sequence of " + std::to_string(len) +
             " bytes from index " + std::to_string(i);
    };
    auto incomplete = [&] {
      return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    };
    // Width is still 0 for a stray continuation byte, for C0 and C1, and for F5 and above.
    if (width == 0) return invalid(1);
    for (std::size_t k = 1; k < width; ++k) {
      if (i + k >= n) return incomplete();
      const std::uint8_t b = bytes[i + k];
      const bool fits = k == 1 ? (b >= lo && b <= hi) : is_continuation(b);
      // k counts the bytes that did fit, so E2 82 41 at index 5 reports 2 bytes from index 5.
      if (!fits) return invalid(k);
    }
    i += width;
  }
  return std::nullopt;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    std::size_t len = white_space_at(text.substr(0, end), begin);
    if (len == 0) break;
    begin += len;
  }
  // Text made up of white space has begin equal to end here, so this loop is skipped and the
  // result is empty.
  while (end > begin) {
    std::size_t len = white_space_before(text.substr(begin), end - begin);
    if (len == 0) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

bool has_outer_white_space(std::string_view text) {
  return !text.empty() && trim_unicode_white_space(text).size() != text.size();
}

}  // namespace corvalin
