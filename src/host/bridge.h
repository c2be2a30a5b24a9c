// The command bridge: an HTTP server on 127.0.0.1 that serves the embedded
// interface, the command route and the preview route to the one window. Its
// door rules: the Host header must name the bridge (no DNS rebinding); every
// request but the one-time boot carries the session cookie; commands carry
// the bridge's exact Origin; no CORS header is ever sent and OPTIONS is
// refused. Requests run on the server's worker threads; start, stop and
// boot_url belong to the main thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/result.h"
#include "host/config.h"
#include "host/exit_event.h"
#include "host/grants.h"
#include "shell/state.h"

namespace httplib {
class Server;
}

namespace corvalin {

class Bridge {
 public:
  Bridge(ManagedState& state, const AppConfig& config, const HostSettings& settings,
         ExitEvent& exit);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Binds the port kept in <data dir>/webview/port (a new one, said on
  // stderr, when that one is taken) and starts serving.
  Result<void> start(const std::filesystem::path& data_dir);
  void stop();

  int port() const { return port_; }
  // http://127.0.0.1:<port>/?boot=<code>; the code works once.
  std::string boot_url() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::thread serving_;
};

}  // namespace corvalin
