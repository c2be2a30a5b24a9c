/*
 * Zeroes memory through OPENSSL_cleanse, ignoring null or empty ranges.
 */
#include "crypto/wipe.h"

#include <openssl/crypto.h>

namespace corvalin {

void wipe(void* data, std::size_t size) {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

}  // namespace corvalin
