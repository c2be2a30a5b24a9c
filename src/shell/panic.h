// Panics: the unrecoverable faults of the back end. In C++ a panic is an
// exception that escapes a command worker, or std::terminate. The process has
// one panic hook, called on the panicking thread for every panic; the crash
// hook wraps the default report, which writes to standard error. Any thread
// may raise a panic; the hook is swapped only during start-up.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>

namespace corvalin {

struct PanicInfo {
  std::optional<std::string> message;  // none when the payload is not text
  std::string file;                    // source path as the build recorded it
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// An exception that knows where it was raised; panic() throws one.
class Panic : public std::runtime_error {
 public:
  Panic(const std::string& message, std::source_location where)
      : std::runtime_error(message), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

[[noreturn]] void panic(const std::string& message,
                        std::source_location where = std::source_location::current());

// The exception in flight (inside a catch block) as panic information. A
// Panic brings its own location; any other exception gets `caught_at`, the
// nearest place known. Exceptions that are not std::exception carry no text.
PanicInfo panic_info_from(std::exception_ptr error, std::source_location caught_at);

// "file:line:column".
std::string format_location(const PanicInfo& info);

// The process's default report: one line on standard error.
void default_panic_report(const PanicInfo& info);

// Swaps the process-wide hook, returning the one it replaces (the default
// report until something else was installed).
PanicHook take_panic_hook();
void set_panic_hook(PanicHook hook);

// Runs the installed hook. Never throws.
void raise_panic(const PanicInfo& info);

// Routes std::terminate through the panic hook before the process ends.
void install_terminate_reporter();

}  // namespace corvalin
