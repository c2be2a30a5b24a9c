/*
 * Tests the UTF-8 validator's messages and the trimming of Unicode white space. Validation reports
 * the first bad sequence by its byte index and separates input that is wrong from input that
 * merely stops too early. Trimming has to recognise white space that takes two or three bytes, so
 * the inputs are written as escaped bytes.
 */
#include "crypto/utf8.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace corvalin {
namespace {

struct Utf8Case {
  std::string bytes;
  const char* error;  // nullptr for valid UTF-8
};

TEST(Utf8, FirstInvalidSequence) {
  // The byte count is the part that was still a valid start: e2 82 28 gives 2 and f0 90 80 28
  // gives 3. "Incomplete" means the input ended while everything so far could still be continued.
  // So a final e0 a0 is incomplete, but e0 80 is invalid at once, because e0 must be followed by
  // a0 to bf. The ed and f4 rows test the same kind of limit on the second byte.
  const Utf8Case cases[] = {
      {"", nullptr},
      {"plain ascii", nullptr},
      {"gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x98\x80", nullptr},
      {"\xc3\x28", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xc3", "incomplete utf-8 byte sequence from index 2"},
      {"ab\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 0"},
      {"\xe2\x28\xa1", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"x\xe2\x82\x28", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xf0\x90\x80\x28", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},    // overlong
      {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // > U+10FFFF
      {"\xf5\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xff", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ok\xe0\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"ok\xe0\xa0", "incomplete utf-8 byte sequence from index 2"},
  };
  for (const Utf8Case& c : cases) {
    std::optional<std::string> e = utf8_error(as_bytes(c.bytes));
    // The *e in the failure message is evaluated only when the expectation fails, which is when e
    // holds a value.
    if (c.error == nullptr)
      EXPECT_FALSE(e.has_value()) << *e;
    else
      EXPECT_EQ(e.value_or("(valid)"), c.error);
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  // U+200A and U+200B differ only in their last byte, 8a against 8b, yet only the first is
  // trimmed. White space inside the text stays, and "é" must keep both its bytes when the space
  // after it goes.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"  name  ", "name"},
      {"name\n", "name"},
      {"\t\r\n \x0b\x0c", ""},
      {"\xc2\xa0name\xe3\x80\x80", "name"},          // U+00A0, U+3000
      {"\xc2\x85name\xe2\x80\xa8", "name"},          // U+0085, U+2028
      {"\xe2\x80\x8aname\xe2\x81\x9f", "name"},      // U+200A, U+205F
      {"\xe2\x80\x8bname", "\xe2\x80\x8bname"},      // U+200B is not white space
      {"a b", "a b"},
      {"\xc3\xa9 ", "\xc3\xa9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_unicode_white_space(in), out) << in;
  EXPECT_TRUE(has_outer_white_space(" a"));
  // The trailing character is U+3000, three bytes long, so looking at the last byte alone would
  // not find it.
  EXPECT_TRUE(has_outer_white_space("a\xe3\x80\x80"));
  EXPECT_FALSE(has_outer_white_space("a b"));
  EXPECT_FALSE(has_outer_white_space(""));
}

}  // namespace
}  // namespace corvalin
