/*
 * Tests hex decoding through a table of inputs with their exact results or error texts, then
 * encoding over every byte value. The error texts are compared in full, including how the
 * offending character is escaped, so rewording one breaks a row. Decoded bytes are checked by
 * encoding them again, which makes the table rely on hex_encode.
 */
#include "crypto/hex.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace corvalin {
namespace {

struct HexCase {
  // A std::string and not a C string, because one input holds a NUL byte that would otherwise end
  // it.
  std::string input;
  const char* expected;  // lower-case hex of the bytes, or the error text
  bool ok;
};

TEST(Hex, DecodeTable) {
  const HexCase cases[] = {
      {"", "", true},
      {"00ff", "00ff", true},
      {"ABcdEF", "abcdef", true},
      {"0", "Odd number of digits", false},
      {"abc", "Odd number of digits", false},
      {"zz", "Invalid character 'z' at position 0", false},
      {"0z", "Invalid character 'z' at position 1", false},
      {"00g0", "Invalid character 'g' at position 2", false},
      {"0 ", "Invalid character ' ' at position 1", false},
      {"0\n", "Invalid character '\\n' at position 1", false},
      {"\t0", "Invalid character '\\t' at position 0", false},
      {"0'", "Invalid character '\\'' at position 1", false},
      {"0\\", "Invalid character '\\\\' at position 1", false},
      {"0\"", "Invalid character '\"' at position 1", false},
      {std::string("0\0", 2), "Invalid character '\\0' at position 1", false},
      {"0\x01", "Invalid character '\\u{1}' at position 1", false},
      {"0\x7f", "Invalid character '\\u{7f}' at position 1", false},
      // Bytes read as Latin-1: "é" is c3 a9, and c3 is 'Ã'.
      {"\xc3\xa9" "00", "Invalid character 'Ã' at position 0", false},
      {"a\xff", "Invalid character 'ÿ' at position 1", false},
      {"a\xa0", "Invalid character '\\u{a0}' at position 1", false},
      {"a\xad", "Invalid character '\\u{ad}' at position 1", false},
      {"a\x85", "Invalid character '\\u{85}' at position 1", false},
  };
  for (const HexCase& c : cases) {
    Result<Bytes> r = hex_decode(c.input);
    // Stops on a mismatch, since the lines below read either the value or the error according to
    // c.ok.
    ASSERT_EQ(r.ok(), c.ok) << c.input;
    if (c.ok)
      EXPECT_EQ(hex_encode(*r), c.expected) << c.input;
    else
      EXPECT_EQ(r.error(), c.expected) << c.input;
  }
}

TEST(Hex, EncodeIsLowerCaseTwoDigitsPerByte) {
  Bytes all(256);
  // The counter is an int because a uint8_t would wrap at 255 and the loop would not end.
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  const std::string text = hex_encode(all);
  ASSERT_EQ(text.size(), 512u);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  // Offset 504 is 252 * 2, the start of the last four bytes.
  EXPECT_EQ(text.substr(504), "fcfdfeff");
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(*hex_decode(text), all);
}

}  // namespace
}  // namespace corvalin
