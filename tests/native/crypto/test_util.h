// Helpers for the crypto tests: hex literals to bytes and keys.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "crypto/bytes.h"
#include "crypto/hex.h"

namespace corvalin::test {

// Bad hex records a failure and gives empty bytes. ASSERT_TRUE is not possible here because it
// needs a void function.
inline Bytes unhex(std::string_view text) {
  Result<Bytes> b = hex_decode(text);
  EXPECT_TRUE(b.ok()) << text;
  return b.ok() ? *b : Bytes{};
}

template <std::size_t N>
std::array<std::uint8_t, N> unhex_array(std::string_view text) {
  Bytes b = unhex(text);
  std::array<std::uint8_t, N> out{};
  EXPECT_EQ(b.size(), N) << text;
  // With the wrong length the failure is recorded, and the result is zero-filled or cut without
  // reading past the end.
  std::copy_n(b.begin(), std::min(N, b.size()), out.begin());
  return out;
}

inline Key32 key32(std::string_view text) { return unhex_array<32>(text); }

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace corvalin::test
