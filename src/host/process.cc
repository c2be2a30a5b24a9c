/*
 * Starts child programs with fork and exec, and can run one to its end while collecting what it
 * prints. run_and_capture builds on spawn_process: it hands over the write end of a pipe as the
 * child's stdout, reads until end of file, then reaps the child. Whoever calls spawn_process
 * directly gets a running pid and has to reap it.
 */
#include "host/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "shell/os_error.h"

namespace corvalin {

Result<pid_t> spawn_process(const std::vector<std::string>& argv, int stdout_fd, int stderr_fd) {
  if (argv.empty()) return Err("no program to start");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // A pipe that closes on exec tells the parent whether exec succeeded.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Err(os_error(errno));
  pid_t pid = ::fork();
  if (pid < 0) {
    // Saved first, because the closes below may overwrite errno.
    int code = errno;
    ::close(report[0]);
    ::close(report[1]);
    return Err(os_error(code));
  }
  if (pid == 0) {
    int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(stdout_fd >= 0 ? stdout_fd : null_fd, 1);
    ::dup2(stderr_fd >= 0 ? stderr_fd : null_fd, 2);
    // Everything above the standard three closes at exec; report[1] too,
    // which is how the parent learns that exec succeeded.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    // A signal mask survives exec, so signals blocked in the calling thread would stay blocked in
    // the new program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvp(args[0], args.data());
    int code = errno;
    (void)!::write(report[1], &code, sizeof code);
    ::_exit(127);
  }
  ::close(report[1]);
  int code = 0;
  ssize_t n;
  do n = ::read(report[0], &code, sizeof code); while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // A whole int means exec failed and the child is exiting; it is reaped here because the caller
  // gets no pid.
  if (n == sizeof code) {
    ::waitpid(pid, nullptr, 0);
    return Err("cannot start " + argv[0] + ": " + os_error(code));
  }
  return pid;
}

Result<Captured> run_and_capture(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Err(os_error(errno));
  // Our copy of the write end is closed right after, or the read loop would never see end of file.
  auto pid = spawn_process(argv, out[1], -1);
  ::close(out[1]);
  if (!pid.ok()) {
    ::close(out[0]);
    return pid.err();
  }
  Captured result;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {}
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace corvalin
