// The command bridge: an HTTP server on 127.0.0.1 that serves the embedded
// interface, the command route and the preview route to the one window. Its
// door rules: the Host header must name the bridge (no DNS rebinding); every
// request but the one-time boot carries the session cookie; commands carry
// the bridge's exact Origin; no CORS header is ever sent and OPTIONS is
// refused. The door is kept on the server's loop thread before any body is
// read; admitted requests run on its worker threads. start, stop, boot_url
// and write_boot_page belong to the main thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/result.h"
#include "host/config.h"
#include "host/exit_event.h"
#include "host/grants.h"
#include "shell/state.h"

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
  // Stops serving. False when a command was still running after a grace of
  // a second: its worker is left to the process's end, and the caller must
  // end the process without destroying the bridge.
  bool stop();

  int port() const { return port_; }
  // http://127.0.0.1:<port>/?boot=<code>; the code works once.
  std::string boot_url() const;
  // Writes <data dir>/webview/boot.html (0600), a page that forwards once to
  // the boot URL, and answers its file:// address: the browser starts there,
  // so the code never stands on a command line, which every local process
  // can read. The page is removed when the code is used, and at stop.
  Result<std::string> write_boot_page();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  bool started_ = false;
};

}  // namespace corvalin
