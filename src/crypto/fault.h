// crypto_fault: the end of the process when a primitive that cannot fail for
// valid input fails anyway (the random source, an allocation inside OpenSSL).
// Such a failure is a fatal fault of the back end, never an error text.
#pragma once

namespace corvalin {

[[noreturn]] void crypto_fault(const char* what);

}  // namespace corvalin
