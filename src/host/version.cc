/*
 * Returns the version text the build supplies as the CORVALIN_VERSION macro.
 */
#include "host/version.h"

namespace corvalin {

const char* program_version() { return CORVALIN_VERSION; }

}  // namespace corvalin
