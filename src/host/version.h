// The program's version: one source, the "version" of config/app.json, read
// by the build. Defined in its own small library so that the update tests can
// link the same program under the next version number.
#pragma once

namespace corvalin {

const char* program_version();

}  // namespace corvalin
