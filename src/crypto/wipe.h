// wipe: overwrites secrets with zeros in a way the optimiser cannot drop.
// Used by every unit that holds a key, seed, shared secret or password copy;
// any thread.
#pragma once

#include <cstddef>
#include <utility>

namespace corvalin {

void wipe(void* data, std::size_t size);

template <typename C>
void wipe(C& container) {
  wipe(container.data(), container.size() * sizeof(*container.data()));
}

// Holds a secret value and wipes it when the scope ends, on every path.
template <typename C>
class Wiped {
 public:
  Wiped() = default;
  explicit Wiped(C value) : value_(std::move(value)) {}
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { wipe(value_); }
  C& operator*() { return value_; }
  const C& operator*() const { return value_; }
  C* operator->() { return &value_; }
  const C* operator->() const { return &value_; }

 private:
  C value_{};
};

}  // namespace corvalin
