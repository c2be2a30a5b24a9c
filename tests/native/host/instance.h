// A real `corvalin --no-window` for the host tests: its own data directory
// and home, its output in files, the boot done, and a client that speaks the
// bridge's rules.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

// A child program is started and talked to as its own page would do it. The constructor prepares
// directories and environment, forks, and waits until the child's output names a port and boot
// code; attach supplies them instead when there is a window. boot then trades the code for a
// session cookie, which invoke sends with each command, so boot has to come before invoke. The
// recorded exit state is shared by running, stop and wait_exit, so that the child is reaped once.
extern char** environ;

namespace corvalin::testing {

// A file that does not exist yet reads as an empty string, which wait_for_start relies on while
// the child has not opened its output.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string percent_encode(const std::string& text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // The loop variable is unsigned because isalnum is undefined for negative values and the shifts
  // index kHex. As an example, "plugin:dialog|open" becomes "plugin%3Adialog%7Copen".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

class Instance {
 public:
  // env: extra variables (CORVALIN_DATA_DIR and HOME are set from `dir`
  // unless given); binary: another program than the one built (an
  // installed copy).
  Instance(const std::filesystem::path& dir, std::map<std::string, std::string> env = {},
           std::vector<std::string> args = {"--no-window"}, std::string binary = "")
      : dir_(dir) {
    std::filesystem::create_directories(dir);
    // try_emplace leaves a value given by the caller in place.
    env.try_emplace("CORVALIN_DATA_DIR", (dir / "data").string());
    env.try_emplace("HOME", (dir / "home").string());
    env.try_emplace("XDG_CONFIG_HOME", (dir / "home" / ".config").string());
    std::filesystem::create_directories(dir / "home" / ".config");
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string var = *e;
      // Inherited variables that env also names are left out, so the child never sees two entries
      // for one name. For "HOME=/x" the name compared is "HOME".
      if (!env.count(var.substr(0, var.find('=')))) vars.push_back(var);
    }
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    if (binary.empty()) binary = CORVALIN_BINARY_DIR "/corvalin";
    args.insert(args.begin(), binary);
    // The numbers differ for each file of this test process, so a second Instance on the same
    // directory does not overwrite the first one's output.
    out_ = dir / ("stdout." + std::to_string(counter()));
    err_ = dir / ("stderr." + std::to_string(counter()));
    pid_ = ::fork();
    if (pid_ == 0) {
      // The child points into strings built before the fork, and both arrays must end in a null
      // pointer for execve. Output is redirected here, so the test's own streams stay as they are.
      // If execve fails, _exit ends the child with 127 without running the test process's exit
      // handlers.
      std::vector<char*> argv, envp;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& v : vars) envp.push_back(v.data());
      envp.push_back(nullptr);
      std::freopen(out_.c_str(), "w", stdout);
      std::freopen(err_.c_str(), "w", stderr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    // With a window there is no line to wait for; attach() names the bridge.
    if (std::find(args.begin(), args.end(), "--no-window") != args.end()) wait_for_start();
  }
  ~Instance() {
    // stop also waits for the child, so no zombie process is left behind.
    if (running()) stop(SIGKILL);
  }

  bool started() const { return port_ != 0; }
  void attach(int port, std::string boot_code) {
    port_ = port;
    boot_code_ = std::move(boot_code);
  }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& dir() const { return dir_; }
  int port() const { return port_; }
  const std::string& boot_code() const { return boot_code_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string origin() const { return "http://" + host(); }
  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }

  bool running() {
    // Once reaped, the process id may belong to another process, so it must not be waited for or
    // signalled again.
    if (exited_) return false;
    int status;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) record(status);
    return !exited_;
  }

  // Sends sig and returns the exit code (-1 when killed by a signal).
  int stop(int sig = SIGTERM) {
    if (running()) ::kill(pid_, sig);
    return wait_exit();
  }
  int wait_exit() {
    if (!exited_) {
      int status;
      // A signal can interrupt the wait before the child has ended; EINTR means try again.
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
      record(status);
    }
    return exit_code_;
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    // The path goes out as given, so the result of percent_encode reaches the bridge unchanged.
    c.set_url_encode(false);
    c.set_read_timeout(30, 0);
    return c;
  }

  // The boot request; the session cookie it sets.
  std::string boot() {
    auto c = client();
    auto res = c.Get("/?boot=" + boot_code_);
    // The client does not follow redirects by default, so the 303 and its Set-Cookie header are
    // visible here. An empty string reports failure.
    if (!res || res->status != 303) return "";
    std::string set = res->get_header_value("Set-Cookie");
    std::smatch m;
    if (!std::regex_search(set, m, std::regex("corvalin_session=([0-9a-f]{64})"))) return "";
    // Only the name and value are kept; a Cookie header does not carry attributes such as Path.
    cookie_ = "corvalin_session=" + m[1].str();
    return cookie_;
  }
  const std::string& cookie() const { return cookie_; }

  httplib::Result invoke_raw(const std::string& name, const std::string& body,
                             httplib::Headers headers) {
    return client().Post(("/invoke/" + percent_encode(name)).c_str(), headers, body,
                         "application/json");
  }

  // The parsed answer of a command sent by the rules.
  nlohmann::json invoke(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    auto res = invoke_raw(name, args.dump(), {{"Cookie", cookie_}, {"Origin", origin()}});
    // Anything but a 200 becomes an object such as {"http": 415}, with -1 when no response came,
    // so tests can compare it like an ordinary answer.
    if (!res || res->status != 200) return {{"http", res ? res->status : -1}};
    return nlohmann::json::parse(res->body);
  }

 private:
  static int counter() {
    static int n = 0;
    return n++;
  }
  void record(int status) {
    exited_ = true;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void wait_for_start() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The pattern includes the line's newline, so a line still being written is not accepted.
    std::regex line(R"(\[shell\] interface at http://127\.0\.0\.1:([0-9]+)/\?boot=([0-9a-f]{64})\n)");
    while (std::chrono::steady_clock::now() < deadline) {
      std::smatch m;
      // The match holds iterators into text, so the string must stay alive until port and code are
      // copied out.
      std::string text = out();
      if (std::regex_search(text, m, line)) {
        port_ = std::stoi(m[1]);
        boot_code_ = m[2];
        return;
      }
      // A child that has ended will print nothing more; returning early leaves port_ at 0, which
      // started reports as failure.
      if (!running()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::filesystem::path dir_, out_, err_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int exit_code_ = -1;
  int port_ = 0;
  std::string boot_code_, cookie_;
};

}  // namespace corvalin::testing
