// TempDataDir: a fresh mkdtemp folder as CORVALIN_DATA_DIR for one test,
// removed (and the variable restored) when the test ends. Plus small file
// helpers for arranging and inspecting identity files.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace corvalin::test {

// Sets or clears one environment variable for as long as the object lives, then puts back what was
// there before. TempDataDir holds one so that its folder and the variable naming it come and go
// together.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer from getenv. A
    // variable that was unset leaves old_ empty, so the destructor unsets it again instead of
    // setting it to "".
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Kept as a bare pointer, so the name must outlive the object, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

class TempDataDir {
 public:
  // Needs root_ declared before env_: members are built in that order, so the folder exists before
  // the variable points at it.
  TempDataDir() : root_(make_root()), env_("CORVALIN_DATA_DIR", root_.c_str()) {}
  TempDataDir(const TempDataDir&) = delete;
  TempDataDir& operator=(const TempDataDir&) = delete;
  ~TempDataDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  const std::filesystem::path& path() const { return root_; }
  std::filesystem::path file(const std::string& name) const { return root_ / name; }

  void put(const std::string& name, const std::string& content) const {
    std::ofstream(file(name), std::ios::binary) << content;
  }
  std::optional<std::string> get(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool has(const std::string& name) const { return std::filesystem::exists(file(name)); }
  // The names in the folder, sorted; temporaries would show up here.
  std::string listing() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(root_))
      names.insert(e.path().filename().string());
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
    return out;
  }

 private:
  static std::filesystem::path make_root() {
    // A writable array, because mkdtemp replaces the six X characters in place.
    char tmpl[] = "/tmp/corvalin-identity-test-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    EXPECT_NE(made, nullptr);
    return made ? made : "/nonexistent";
  }

  std::filesystem::path root_;
  ScopedEnv env_;
};

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st;
  // A failed stat also gives 0.
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace corvalin::test
