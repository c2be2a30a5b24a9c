/*
 * Fills a span of any size from OpenSSL's random generator, or ends the process.
 */
#include "crypto/random.h"

#include <openssl/rand.h>

#include <climits>

#include "crypto/fault.h"

namespace corvalin {

void random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    std::size_t n = out.size() - done;
    // RAND_bytes takes an int count, so a larger span is filled in several calls.
    if (n > INT_MAX) n = INT_MAX;
    if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1)
      crypto_fault("the operating system's random source failed");
    done += n;
  }
}

}  // namespace corvalin
