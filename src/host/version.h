// The program's version: one source, the "version" of config/app.json, read
// by the build (a build for the update tests may give another).
#pragma once

#ifndef CORVALIN_VERSION
#error "CORVALIN_VERSION is set by the build"
#endif

namespace corvalin {

inline constexpr const char* kProgramVersion = CORVALIN_VERSION;

}  // namespace corvalin
