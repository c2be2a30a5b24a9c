/*
 * Carries a fault from the place it is raised to one process-wide hook. panic() throws an
 * exception that holds its source location, panic_info_from turns a caught exception into a
 * message and a place, and raise_panic hands both to the hook. The hook is swapped and read under
 * one mutex but runs outside it. std::terminate can be sent down the same path, after which the
 * process ends.
 */
#include "shell/panic.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <typeinfo>

namespace corvalin {

namespace {

std::mutex hook_mutex;
PanicHook installed_hook = default_panic_report;  // guarded by hook_mutex
std::terminate_handler previous_terminate = nullptr;

}  // namespace

void panic(const std::string& message, std::source_location where) {
  throw Panic(message, where);
}

PanicInfo panic_info_from(std::exception_ptr error, std::source_location caught_at) {
  PanicInfo info;
  std::source_location where = caught_at;
  try {
    // std::rethrow_exception must not get a null pointer; without an exception the message stays
    // empty and the place is caught_at.
    if (error) std::rethrow_exception(error);
  } catch (const Panic& p) {
    info.message = p.what();
    where = p.where();
  } catch (const std::exception& e) {
    info.message = e.what();
  } catch (...) {
    // Not text: reported as an unknown panic.
  }
  info.file = where.file_name();
  info.line = where.line();
  info.column = where.column();
  return info;
}

std::string format_location(const PanicInfo& info) {
  return info.file + ":" + std::to_string(info.line) + ":" + std::to_string(info.column);
}

void default_panic_report(const PanicInfo& info) {
  std::string line = "[shell] panicked at " + format_location(info) + ": " +
                     info.message.value_or("unknown panic") + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

PanicHook take_panic_hook() {
  std::lock_guard<std::mutex> held(hook_mutex);
  PanicHook previous = std::move(installed_hook);
  installed_hook = default_panic_report;
  return previous;
}

void set_panic_hook(PanicHook hook) {
  std::lock_guard<std::mutex> held(hook_mutex);
  installed_hook = std::move(hook);
}

void raise_panic(const PanicInfo& info) {
  PanicHook hook;
  {
    std::lock_guard<std::mutex> held(hook_mutex);
    // Copied so that the hook runs with the mutex free; a hook that swaps hooks would otherwise
    // lock it twice.
    hook = installed_hook;
  }
  try {
    if (hook) hook(info);
  } catch (...) {
    // A hook that throws must not turn one panic into two.
  }
}

namespace {

[[noreturn]] void report_then_terminate() {
  PanicInfo info = panic_info_from(std::current_exception(), std::source_location::current());
  if (!info.message && !std::current_exception()) info.message = "std::terminate called";
  raise_panic(info);
  if (previous_terminate != nullptr) previous_terminate();
  std::abort();
}

}  // namespace

void install_terminate_reporter() {
  std::terminate_handler previous = std::set_terminate(report_then_terminate);
  // On a second call set_terminate returns this same reporter; storing it would make
  // report_then_terminate call itself endlessly.
  if (previous != report_then_terminate) previous_terminate = previous;
}

}  // namespace corvalin
