// Result<T>: the value of a fallible worker, or the system's error text for
// the failure. Errors are written once, where the failure happens, and travel
// unchanged up to the command boundary; nothing here throws.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace corvalin {

// The error side of a Result: one text, exactly as the user or the interface
// will see it.
struct Err {
  std::string text;
  explicit Err(std::string t) : text(std::move(t)) {}
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Err error) : v_(std::in_place_index<1>, std::move(error.text)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  // Lets a temporary be used within one expression: **state.lock() = v.
  T& operator*() && { return value(); }

  const std::string& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }
  // The failure, ready to be returned from a worker of another result type.
  Err err() const { return Err(error()); }

 private:
  std::variant<T, std::string> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Err error) : failed_(true), error_(std::move(error.text)) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const {
    assert(failed_);
    return error_;
  }
  Err err() const { return Err(error_); }

 private:
  bool failed_ = false;
  std::string error_;
};

inline Result<void> Ok() { return {}; }

}  // namespace corvalin
