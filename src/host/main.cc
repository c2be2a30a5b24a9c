// corvalin: the program's entry. Describes the application (its state, its
// configuration, its setup step), serves the interface on the loopback
// bridge, opens the window and waits for the exit event.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <linux/close_range.h>
#include <sys/syscall.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/bridge.h"
#include "host/config.h"
#include "host/embedded.h"
#include "host/exit_event.h"
#include "host/updater.h"
#include "host/version.h"
#include "host/window.h"
#include "identity/data_dir.h"
#include "shell/panic.h"
#include "shell/startup.h"

namespace corvalin {
namespace {

std::optional<std::filesystem::path> executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path();
}

std::optional<std::filesystem::path> project_dir() {
#ifdef CORVALIN_PROJECT_DIR
  return std::filesystem::path(CORVALIN_PROJECT_DIR);
#else
  return std::nullopt;
#endif
}

// SIGINT and SIGTERM are taken by one thread with sigwait, so no handler
// runs in the middle of a command.
void watch_signals(ExitEvent& exit, const sigset_t& set) {
  std::thread([&exit, set] {
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {}
    exit.trigger(ExitReason::kSignal);
  }).detach();
}

constexpr const char* kLockFdVariable = "CORVALIN_INSTANCE_LOCK_FD";

// The instance lock a restart handed on, when it is the lock of this data
// directory and still held by this process; -1 otherwise. The variable goes,
// so no child sees it.
int inherited_instance_lock(const std::filesystem::path& data_dir) {
  const char* text = std::getenv(kLockFdVariable);
  if (text == nullptr) return -1;
  std::string value = text;
  ::unsetenv(kLockFdVariable);
  char* end = nullptr;
  long fd = std::strtol(value.c_str(), &end, 10);
  if (value.empty() || *end != '\0' || fd < 3 || fd > 1 << 20) return -1;
  struct stat held, named;
  std::filesystem::path lock_path = data_dir / "corvalin.lock";
  if (::fstat(static_cast<int>(fd), &held) != 0 || ::stat(lock_path.c_str(), &named) != 0 ||
      held.st_dev != named.st_dev || held.st_ino != named.st_ino)
    return -1;
  // The same open file holds the lock already, so this cannot wait or fail
  // unless the lock is not ours.
  if (::flock(static_cast<int>(fd), LOCK_EX | LOCK_NB) != 0) return -1;
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return static_cast<int>(fd);
}

// Runs the program again in this process: in an installed program the one
// `current` names now, which is the new version after an update. The
// instance lock stays held across exec (its descriptor is the one kept open,
// named in the environment), so no second instance can take the data
// directory while the new program starts.
[[noreturn]] void restart(ManagedState& state, char** argv) {
  state.db.reset();
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  if (state.instance_lock_fd >= 0) {
    ::fcntl(state.instance_lock_fd, F_SETFD, 0);
    ::setenv(kLockFdVariable, std::to_string(state.instance_lock_fd).c_str(), 1);
  }
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  std::string program = restart_program(executable_dir()).string();
  ::execv(program.c_str(), argv);
  std::perror("[shell] restart into the installed version failed");
  ::execv("/proc/self/exe", argv);
  std::perror("[shell] restart failed");
  std::_Exit(1);
}

int run(int argc, char** argv) {
  install_terminate_reporter();
  bool no_window = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-window") == 0) no_window = true;
    else if (std::strcmp(argv[i], "--version") == 0 && argc == 2) {
      std::printf("corvalin %s\n", program_version());
      return 0;
    } else {
      std::fprintf(stderr, "usage: corvalin [--no-window | --version]\n");
      return 2;
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  ManagedState state;  // the identity slot starts empty
  AppConfig config;
  auto built = run_on_large_stack(
      [&] { config = generate_context(embedded_assets(), embedded_config_files()); });
  if (!built.ok()) {
    std::fprintf(stderr,
                 "[shell] the generated application configuration panicked during its creation: "
                 "%s\n",
                 built.error().c_str());
    return 101;
  }
  HostSettings settings = load_settings();

  SetupPaths paths{data_dir(), project_dir(), executable_dir()};
  // An install that a killed program left half done is removed; the
  // version `current` names is whole, and is the one running.
  if (paths.resource_dir)
    if (auto prefix = installation_prefix(*paths.resource_dir)) clean_update_staging(*prefix);
  state.instance_lock_fd = inherited_instance_lock(paths.data_dir);
  if (auto setup = install_database(state, paths); !setup.ok()) {
    std::fprintf(stderr, "[shell] start-up failed: %s\n", setup.error().c_str());
    return 1;
  }

  ExitEvent exit;
  watch_signals(exit, signals);
  Bridge bridge(state, config, settings, exit);
  if (auto started = bridge.start(paths.data_dir); !started.ok()) {
    std::fprintf(stderr, "[shell] start-up failed: %s\n", started.error().c_str());
    handle_run_event(state, RunEvent::kExit);
    return 1;
  }
  handle_run_event(state, RunEvent::kReady);

  Window window;
  if (no_window) {
    std::printf("[shell] interface at %s\n", bridge.boot_url().c_str());
    std::fflush(stdout);
  } else {
    bool as_root = ::geteuid() == 0;
    if (as_root) std::fputs("[shell] running as root: the window starts with --no-sandbox\n", stderr);
    auto start = bridge.write_boot_page();
    if (!start.ok()) {
      std::fprintf(stderr, "[shell] failed to open the window: %s\n", start.error().c_str());
      bridge.stop();
      handle_run_event(state, RunEvent::kExit);
      return 1;
    }
    std::string origin = "http://127.0.0.1:" + std::to_string(bridge.port());
    if (auto prepared = prepare_profile(paths.data_dir / "webview", origin); !prepared.ok())
      std::fprintf(stderr, "[shell] the window's profile was left as it was: %s\n",
                   prepared.error().c_str());
    auto command = browser_command(settings.browser, *start, paths.data_dir / "webview",
                                   config.window, as_root);
    if (auto opened = window.open(command, paths.data_dir / "webview" / "browser.log", exit);
        !opened.ok()) {
      std::fprintf(stderr, "[shell] failed to open the window: %s\n", opened.error().c_str());
      std::fputs("[shell] run with --no-window and open the printed address in a browser\n",
                 stderr);
      bridge.stop();
      handle_run_event(state, RunEvent::kExit);
      return 1;
    }
  }

  ExitReason reason = exit.wait();
  // The restart request's own answer is still being written.
  if (reason == ExitReason::kRestart) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Whatever the threads wait on, the program ends: a transfer from the
  // release server is cut short, and a command that still runs after a
  // grace (a dialog nobody answers) is left behind.
  bool updater_stopped = stop_process_updater(std::chrono::milliseconds(500));
  window.close();
  bool bridge_stopped = bridge.stop();
  handle_run_event(state, RunEvent::kExit);
  if (reason == ExitReason::kRestart) restart(state, argv);
  if (!updater_stopped || !bridge_stopped) {
    // Threads still run on what the destructors would free.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace
}  // namespace corvalin

int main(int argc, char** argv) { return corvalin::run(argc, argv); }
