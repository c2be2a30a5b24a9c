#include "crypto/fault.h"

#include <cstdio>
#include <cstdlib>

namespace corvalin {

void crypto_fault(const char* what) {
  // Names the failed primitive only; never any key or input.
  std::fprintf(stderr, "fatal: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace corvalin
