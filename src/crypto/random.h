// The operating system's random source (through OpenSSL's RAND_bytes, which
// is seeded from getrandom). Nonces, salts and group keys; any thread. A
// failure of the source ends the process: it is never an error text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace corvalin {

void random_bytes(std::span<std::uint8_t> out);

template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
  std::array<std::uint8_t, N> out;
  random_bytes(out);
  return out;
}

}  // namespace corvalin
